#include "store/snapshot_reader.h"

#include "package/model.h"
#include "store/private_names.h"
#include "support/store_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace pelk::store {
namespace {

namespace fs = std::filesystem;

// The moment between the two renames of a two-step swap: `repo` is gone, the old tree parked.
TEST(OpenSnapshotTest, ReadsTheParkedTreeBetweenTheRenamesOfATwoStepSwap) {
  test::reset_test_data_dir();
  const fs::path package = test::test_data_dir() / "repos" / "p";
  const fs::path parked = package / (std::string(kParkedPrefix) + "1");
  test::write_file(parked / "VERSION", "old");

  auto opened = OpenSnapshot::open("p");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(test::read_file(opened->root_path() + "/VERSION"), "old");
  EXPECT_FALSE(opened->is_current());  // not `repo`: a pull does not cache what it packs from it

  // The second rename and the retirement of the parked tree: the reader keeps reading the old one.
  test::write_file(package / ".repo-staging-1" / "VERSION", "new");
  fs::rename(package / ".repo-staging-1", package / "repo");
  fs::rename(parked, package / (std::string(kOldTreePrefix) + "1"));
  EXPECT_EQ(test::read_file(opened->root_path() + "/VERSION"), "old");

  auto after = OpenSnapshot::open("p");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(test::read_file(after->root_path() + "/VERSION"), "new");
  EXPECT_TRUE(after->is_current());
}

TEST(OpenSnapshotTest, FailsWithNotFoundWhenThereIsNoSnapshot) {
  test::reset_test_data_dir();
  fs::create_directories(test::test_data_dir() / "repos" / "p");
  auto opened = OpenSnapshot::open("p");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace pelk::store
