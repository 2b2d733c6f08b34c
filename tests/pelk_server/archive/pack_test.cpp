#include "archive/pack.h"

#include "pelk_server/archive/archive_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The archive that pack_directory() streams, collected.
std::expected<std::string, std::error_code> pack(const fs::path& directory, const PackOptions& options = {}) {
  std::string archive;
  auto collect = [&archive](const char* data, std::size_t size) {
    archive.append(data, size);
    return std::error_code{};
  };
  if (auto error = pack_directory(directory.string(), collect, options)) return std::unexpected(error);
  return archive;
}

// A bound Unix socket at `path`, closed with the object.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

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

  auto packed = pack(dest());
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

  // The same tree packs to the same bytes, on any number of threads.
  for (unsigned threads : {1u, 2u, 8u}) {
    PackOptions options;
    options.threads = threads;
    auto again = pack(dest(), options);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *packed) << threads << " threads";
  }
  auto collected = pack_directory(dest().string());
  ASSERT_TRUE(collected.has_value());
  EXPECT_TRUE(*collected == *packed);
}

TEST_F(ArchiveTest, PackFollowsLinksAndRoundTrips) {
  fs::path source = tmp_.path() / "src";
  make_source_tree(source);
  fs::remove(source / "docs" / "long_target");  // dangling links cannot be packed
  fs::create_directory(source / "linked_dir_target");
  write_bytes(source / "linked_dir_target" / "inner", "inner");
  fs::create_directory_symlink("linked_dir_target", source / "dir_link");

  ASSERT_FALSE(check_packable(source.string(), {}));
  auto packed = pack(source);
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
  // So do gzip and bsdtar.
  EXPECT_EQ(run("gzip -t '" + archive_path().string() + "'"), 0);
  fs::path bsd = tmp_.path() / "bsd";
  fs::create_directory(bsd);
  ASSERT_EQ(run("bsdtar -xzf '" + archive_path().string() + "' -C '" + bsd.string() + "'"), 0);
  EXPECT_EQ(describe_tree(bsd), describe_tree(gnu));
}

// What cannot be packed fails the check before the pack, with the error the pack meets.
TEST_F(ArchiveTest, PackAndCheckFailOnDanglingLinkAndSocket) {
  write_bytes(dest() / "Pelk.toml", "x");
  fs::create_symlink("missing", dest() / "dangling");
  EXPECT_EQ(check_packable(dest().string(), {}), std::error_code(ENOENT, std::system_category()));
  auto dangling = pack(dest());
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), std::error_code(ENOENT, std::system_category()));
  fs::remove(dest() / "dangling");

  BoundSocket socket(dest() / "sock");
  ASSERT_TRUE(socket.bound());
  EXPECT_EQ(check_packable(dest().string(), {}), make_error_code(ArchiveErrc::unsupported_member));
  auto with_socket = pack(dest());
  ASSERT_FALSE(with_socket.has_value());
  EXPECT_EQ(with_socket.error(), make_error_code(ArchiveErrc::unsupported_member));
}

// An exclusion leaves entries out, never enters an excluded directory (so what cannot be packed
// inside it does not fail the pack), and is asked whether each entry is a directory.
TEST_F(ArchiveTest, PackLeavesOutExcludedEntriesAndTheirContents) {
  write_bytes(dest() / "Pelk.toml", "x");
  fs::create_directories(dest() / "build" / "deep");
  write_bytes(dest() / "build" / "deep" / "out.o", "object");
  fs::create_symlink("missing", dest() / "build" / "dangling");
  fs::create_symlink("missing", dest() / "dangling-top");
  write_bytes(dest() / "keep.txt", "kept");
  write_bytes(dest() / "skip.log", "skipped");
  fs::create_directories(dest() / "src");
  write_bytes(dest() / "src" / "build", "a file called build");

  std::vector<std::pair<std::string, bool>> asked;
  PackOptions options;
  options.exclude = [&asked](std::string_view member, bool is_directory) {
    asked.emplace_back(member, is_directory);
    return (member == "build" && is_directory) || member.ends_with(".log") || member == "dangling-top";
  };
  std::atomic<std::uint64_t> data_bytes{0};
  options.data_bytes_read = &data_bytes;
  auto packed = pack(dest(), options);
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  write_bytes(archive_path(), *packed);
  std::string listing = run_output("tar -tzf '" + archive_path().string() + "' | sort");
  EXPECT_EQ(listing, "./\nPelk.toml\nkeep.txt\nsrc\nsrc/build\n");
  EXPECT_EQ(data_bytes.load(), std::string("x").size() + std::string("kept").size() +
                                   std::string("a file called build").size());
  // Nothing below the excluded directory was looked at; the file named like it was, as a file.
  for (const auto& [member, is_directory] : asked) EXPECT_FALSE(member.starts_with("build/")) << member;
  EXPECT_NE(std::ranges::find(asked, std::pair<std::string, bool>{"src/build", false}), asked.end());
  EXPECT_NE(std::ranges::find(asked, std::pair<std::string, bool>{"build", true}), asked.end());

  // Without the exclusion the same tree fails on its dangling links.
  EXPECT_FALSE(pack(dest()).has_value());
}

TEST_F(ArchiveTest, PackStoresLinkCyclesAsLinks) {
  fs::create_directories(dest() / "a" / "b");
  fs::create_directory_symlink("..", dest() / "a" / "b" / "up");       // back to a
  fs::create_directory_symlink("../../a", dest() / "a" / "b" / "again");  // also a
  fs::create_directory_symlink(".", dest() / "self");
  auto packed = pack(dest());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  write_bytes(archive_path(), *packed);
  std::string listing = run_output("tar -tvzf '" + archive_path().string() + "'");
  EXPECT_NE(listing.find("a/b/up -> .."), std::string::npos) << listing;
  EXPECT_NE(listing.find("a/b/again -> ../../a"), std::string::npos) << listing;
  EXPECT_NE(listing.find("self -> ."), std::string::npos) << listing;
}

// ---------------------------------------------------------------------------------------------
// Bounded work: limits, the stop flag, a failing sink.

// Incompressible bytes, so that the archive is as large as the data it holds.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(5);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t value = random();
    std::memcpy(&bytes[i], &value, 8);
  }
  return bytes;
}

// d{k}/a and d{k}/b link to d{k-1}: d{levels} holds 2^levels paths to the file in d0.
void make_exploding_tree(const fs::path& root, int levels, const std::string& file_content) {
  fs::create_directories(root / "d0");
  write_bytes(root / "d0" / "file", file_content);
  for (int k = 1; k <= levels; ++k) {
    fs::create_directories(root / ("d" + std::to_string(k)));
    for (const char* name : {"a", "b"}) {
      fs::create_directory_symlink("../d" + std::to_string(k - 1), root / ("d" + std::to_string(k)) / name);
    }
  }
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A tree of links that expands to 4 GiB, every appearance stored whole, is packed as a stream
// until the byte limit ends it: the archive goes out as it is made, and the memory held stays far
// below what went out.
TEST_F(ArchiveTest, ExplodingLinkTreeStreamsUntilTheLimitInBoundedMemory) {
  make_exploding_tree(dest(), 12, random_bytes(1 << 20));
  PackOptions options;
  options.limits.max_total_bytes = 48ull << 20;
  options.limits.max_remembered_bytes = 0;  // every appearance stored whole
  EXPECT_EQ(check_packable(dest().string(), options.limits), make_error_code(ArchiveErrc::too_large));

  const std::uint64_t before = resident_bytes();
  std::uint64_t peak = before;
  std::uint64_t streamed = 0;
  std::size_t pieces = 0;
  auto discard = [&](const char*, std::size_t size) {
    streamed += size;
    if (++pieces % 16 == 0) peak = std::max(peak, resident_bytes());
    return std::error_code{};
  };
  EXPECT_EQ(pack_directory(dest().string(), discard, options), make_error_code(ArchiveErrc::too_large));
  EXPECT_GT(streamed, 40ull << 20);
  EXPECT_LT(peak - before, 24ull << 20) << "resident memory grew by " << (peak - before) << " bytes";
}

// One 1 MiB file reached 201 times: 99 hard links beside it, a link to it, and all 100 names once
// more through a linked directory. The pack holds its data once and about that much; GNU tar,
// bsdtar, Python's tarfile and our own extraction all make the 201 names of one file from it;
// the byte limit counts the file once. With nothing to remember, every name is stored whole.
TEST_F(ArchiveTest, RepeatsOfAFileAreHardLinksToItsFirstName) {
  constexpr std::uint64_t kFileSize = 1 << 20;
  const std::string content = random_bytes(kFileSize);
  fs::create_directories(dest() / "data");
  write_bytes(dest() / "data" / "original", content);
  for (int i = 0; i < 99; ++i) fs::create_hard_link(dest() / "data" / "original", dest() / "data" / std::to_string(i));
  fs::create_directory_symlink("data", dest() / "again");
  fs::create_symlink("data/original", dest() / "file_link");
  constexpr int kNames = 201;

  for (std::uint64_t allowed : {kFileSize, kFileSize - 1}) {
    ArchiveLimits limits;
    limits.max_total_bytes = allowed;
    std::error_code expected = allowed == kFileSize ? std::error_code{} : make_error_code(ArchiveErrc::too_large);
    EXPECT_EQ(check_packable(dest().string(), limits), expected) << allowed;
  }
  auto packed = pack(dest());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  EXPECT_LT(packed->size(), kFileSize + (64 << 10));
  const fs::path archive = tmp_.path() / "links.tar.gz";
  write_bytes(archive, *packed);
  EXPECT_EQ(run_output("tar -tvzf '" + archive.string() + "' | grep -c ' link to '"), std::to_string(kNames - 1) + "\n");

  const std::vector<std::pair<std::string, std::string>> readers = {
      {"GNU tar", "tar -xzf '" + archive.string() + "' -C "},
      {"bsdtar", "bsdtar -xzf '" + archive.string() + "' -C "},
      {"Python's tarfile", "python3 -c 'import sys, tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' '" +
                               archive.string() + "' "},
      {"our extraction", ""},
  };
  int outputs = 0;
  for (const auto& [reader, command] : readers) {
    SCOPED_TRACE(reader);
    const fs::path out = tmp_.path() / ("out-" + std::to_string(outputs++));
    fs::create_directory(out);
    if (command.empty()) {
      auto extracted = extract_tarball(archive.string(), out.string(), {});
      ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
    } else {
      ASSERT_EQ(run(command + "'" + out.string() + "'"), 0);
    }
    std::vector<fs::path> names = {out / "file_link"};
    for (const char* directory : {"data", "again"}) {
      names.push_back(out / directory / "original");
      for (int i = 0; i < 99; ++i) names.push_back(out / directory / std::to_string(i));
    }
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kNames));
    struct stat first {};
    ASSERT_EQ(::lstat(names.front().c_str(), &first), 0);
    EXPECT_TRUE(S_ISREG(first.st_mode));
    EXPECT_EQ(first.st_nlink, static_cast<nlink_t>(kNames));
    for (const auto& name : names) {
      struct stat status {};
      ASSERT_EQ(::lstat(name.c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_ino, first.st_ino) << name;
    }
    EXPECT_EQ(read_file(names.front()), content);
  }

  PackOptions whole;
  whole.limits.max_remembered_bytes = 0;
  auto repeated = pack(dest(), whole);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_GT(repeated->size(), kNames * kFileSize);
  write_bytes(archive, *repeated);
  EXPECT_EQ(run_output("tar -tvzf '" + archive.string() + "' | grep -c '^-'"), std::to_string(kNames) + "\n");
}

// How a pack is ended from outside: the caller's stop flag (the client went away), or the sink.
TEST_F(ArchiveTest, StopFlagAndSinkErrorEndThePackAtOnce) {
  make_exploding_tree(dest(), 10, random_bytes(1 << 20));  // 1 GiB of data
  const std::error_code sink_error(EPIPE, std::system_category());
  for (bool by_flag : {true, false}) {
    std::atomic<bool> stop{false};
    int calls = 0;
    int calls_after_end = 0;
    bool ended = false;
    auto sink = [&](const char*, std::size_t) -> std::error_code {
      if (ended) ++calls_after_end;
      if (++calls < 3) return {};
      ended = true;
      if (by_flag) {
        stop = true;
        return {};
      }
      return sink_error;
    };
    PackOptions options;
    options.stop = &stop;
    options.limits.max_remembered_bytes = 0;  // 1 GiB to pack
    std::error_code error = pack_directory(dest().string(), sink, options);
    EXPECT_EQ(error, by_flag ? std::make_error_code(std::errc::operation_canceled) : sink_error);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(calls_after_end, 0);
  }
  std::atomic<bool> stop{true};
  EXPECT_EQ(check_packable(dest().string(), {}, &stop), std::make_error_code(std::errc::operation_canceled));
}

}  // namespace
}  // namespace pelk
