#include "archive/pack.h"

#include "pelk_server/archive/archive_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using namespace test;

// ---------------------------------------------------------------------------------------------
// Packing.

TEST_F(ArchiveTest, PackWritesDotSlashFirstAndRelativeNames) {
  write_bytes(dest() / "Pelk.toml", "name = \"x\"\n");
  fs::create_directory(dest() / "empty");
  fs::create_directories(dest() / "docs");
  write_bytes(dest() / "docs" / "guide.md", "guide");
  std::string long_name = std::string(120, 'n') + "/" + std::string(110, 'm');
  fs::create_directories(dest() / std::string(120, 'n'));
  write_bytes(dest() / long_name, "long");
  ::mkfifo((dest() / "pipe").c_str(), 0644);

  auto packed = pack_directory(dest().string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  const unsigned char expected_header[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  ASSERT_GE(packed->size(), sizeof expected_header);
  EXPECT_EQ(std::memcmp(packed->data(), expected_header, sizeof expected_header), 0);

  write_bytes(archive_path(), *packed);
  std::string listing = run_output("tar -tzf '" + archive_path().string() + "'");
  std::vector<std::string> names;
  for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(listing.substr(start, end - start));
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "./");
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"./", "Pelk.toml", "docs", "docs/guide.md", "empty",
                                             std::string(120, 'n'), long_name, "pipe"}));
  std::string verbose = run_output("tar -tvzf '" + archive_path().string() + "' 2>&1");
  EXPECT_NE(verbose.find("prw-r--r--"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("tar:"), std::string::npos) << verbose;  // no warnings from GNU tar

  // The same tree packs to the same bytes.
  auto again = pack_directory(dest().string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *packed);
}

TEST_F(ArchiveTest, PackFollowsLinksAndRoundTrips) {
  fs::path source = tmp_.path() / "src";
  make_source_tree(source);
  fs::remove(source / "docs" / "long_target");  // dangling links cannot be packed
  fs::create_directory(source / "linked_dir_target");
  write_bytes(source / "linked_dir_target" / "inner", "inner");
  fs::create_directory_symlink("linked_dir_target", source / "dir_link");

  auto packed = pack_directory(source.string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  ASSERT_TRUE(extract_bytes(*packed).has_value());

  auto expected = describe_tree(source, true);
  expected["guide_link"] = expected["docs/guide.md"];  // links to files become files
  expected["dir_link"] = expected["linked_dir_target"];
  expected["dir_link/inner"] = expected["linked_dir_target/inner"];
  auto got = describe_tree(dest(), true);
  // Directory times are not restored; compare directories without them.
  EXPECT_EQ(got, expected);

  // Holes stay holes: the tar stream holds the data, not 24 MiB of zeros.
  EXPECT_LT(gunzip(*packed).size(), std::size_t{1} << 20);
  // GNU tar reads our sparse member too.
  fs::path gnu = tmp_.path() / "gnu";
  fs::create_directory(gnu);
  write_bytes(archive_path(), *packed);
  ASSERT_EQ(run("tar -xzf '" + archive_path().string() + "' -C '" + gnu.string() + "'"), 0);
  EXPECT_EQ(read_file(gnu / "sparse.bin"), read_file(source / "sparse.bin"));
}

TEST_F(ArchiveTest, PackFailsOnDanglingLinkAndSocket) {
  write_bytes(dest() / "Pelk.toml", "x");
  fs::create_symlink("missing", dest() / "dangling");
  auto dangling = pack_directory(dest().string());
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), std::error_code(ENOENT, std::system_category()));
  fs::remove(dest() / "dangling");

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dest() / "sock").string();
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto with_socket = pack_directory(dest().string());
  ::close(fd);
  ASSERT_FALSE(with_socket.has_value());
  EXPECT_EQ(with_socket.error(), make_error_code(ArchiveErrc::unsupported_member));
}

TEST_F(ArchiveTest, PackStoresLinkCyclesAsLinks) {
  fs::create_directories(dest() / "a" / "b");
  fs::create_directory_symlink("..", dest() / "a" / "b" / "up");       // back to a
  fs::create_directory_symlink("../../a", dest() / "a" / "b" / "again");  // also a
  fs::create_directory_symlink(".", dest() / "self");
  auto packed = pack_directory(dest().string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  write_bytes(archive_path(), *packed);
  std::string listing = run_output("tar -tvzf '" + archive_path().string() + "'");
  EXPECT_NE(listing.find("a/b/up -> .."), std::string::npos) << listing;
  EXPECT_NE(listing.find("a/b/again -> ../../a"), std::string::npos) << listing;
  EXPECT_NE(listing.find("self -> ."), std::string::npos) << listing;
}

}  // namespace
}  // namespace pelk
