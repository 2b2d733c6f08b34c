#include "store/free_space.h"

#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace pelk::store {
namespace {

// A file system that reports no blocks (a network file system with nobody to ask for its size;
// /proc here) cannot tell its free space: a push passes and writing will tell. A small one that
// knows its size still refuses what does not fit.
TEST(FreeSpaceTest, AFileSystemOfNoBlocksCannotBeAskedAndAKnownOneRefusesWhatDoesNotFit) {
  struct statvfs proc {};
  ASSERT_EQ(::statvfs("/proc", &proc), 0);
  ASSERT_EQ(proc.f_blocks, 0u);
  for (std::optional<std::uint64_t> bytes : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1ull << 40}}) {
    EXPECT_TRUE(check_room("/proc", bytes).has_value());
  }

  test::TempDir scratch;
  test::TmpfsMount small(scratch.path() / "small", 4ull << 20);
  if (!small.mounted()) GTEST_SKIP() << small.failure();
  auto refused = check_room(small.path().string(), 8ull << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("not enough free space"), std::string::npos) << refused.error();
  EXPECT_TRUE(check_room(small.path().string(), 1024).has_value());
}

}  // namespace
}  // namespace pelk::store
