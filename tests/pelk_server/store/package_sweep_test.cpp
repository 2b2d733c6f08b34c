#include "store/package_sweep.h"

#include "store/private_names.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace pelk::store {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

TEST(PackageSweepTest, PutsTheParkedTreeBackWhenRepoIsMissing) {
  test::TempDir package;
  package.write(std::string(kParkedPrefix) + "1/Pelk.toml", "name = \"old\"\n");
  package.write(std::string(kStagingPrefix) + "2/Pelk.toml", "name = \"new\"\n");
  package.write("Package.toml", "id = \"x\"\n");
  sweep_package_directory(package.path().string());
  EXPECT_EQ(names_in(package.path()), (std::set<std::string>{"Package.toml", "repo"}));
  EXPECT_EQ(test::read_file(package.path() / "repo/Pelk.toml"), "name = \"old\"\n");
}

TEST(PackageSweepTest, RemovesParkedAndStagingTreesBesideRepo) {
  test::TempDir package;
  package.write("repo/Pelk.toml", "name = \"new\"\n");
  package.write(std::string(kParkedPrefix) + "1/Pelk.toml", "name = \"old\"\n");
  package.write(std::string(kStagingPrefix) + "2/sub/file", "x");
  fs::permissions(package.path() / (std::string(kStagingPrefix) + "2/sub"), fs::perms::owner_read | fs::perms::owner_exec);
  package.write("upload.tar.gz", "kept");
  sweep_package_directory(package.path().string());
  EXPECT_EQ(names_in(package.path()), (std::set<std::string>{"repo", "upload.tar.gz"}));
  EXPECT_EQ(test::read_file(package.path() / "repo/Pelk.toml"), "name = \"new\"\n");
}

TEST(PackageSweepTest, RemovesOnlyUploadFilesThatNobodyWrites) {
  test::TempDir package;
  const fs::path abandoned = package.write(std::string(kUploadTempPrefix) + "dead", "partial");
  const fs::path in_use = package.write(std::string(kUploadTempPrefix) + "live", "arriving");
  int writer = ::open(in_use.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  sweep_package_directory(package.path().string());
  ::close(writer);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(in_use));
}

// A reader that opened the tree just before it was replaced may still be inside it.
TEST(PackageSweepTest, KeepsARetiredTreeWithinTheReaderGrace) {
  test::TempDir package;
  package.write("repo/Pelk.toml", "name = \"new\"\n");
  const fs::path retired = package.write(std::string(kOldTreePrefix) + "1/Pelk.toml", "name = \"old\"\n");
  sweep_package_directory(package.path().string());
  EXPECT_TRUE(fs::exists(retired));
}

}  // namespace
}  // namespace pelk::store
