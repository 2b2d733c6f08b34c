#include "package/snapshot_location.h"

#include "package/model.h"
#include "support/store_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;

const std::string kPackage = "p";

fs::path package_path() { return test::test_data_dir() / "repos" / kPackage; }

std::string parked(std::string_view suffix) { return std::string(kParkedSnapshotPrefix) + std::string(suffix); }

// Each tree of a layout holds a file MARK naming it, so the opened tree tells which one it is.
struct LayoutCase {
  std::string label;
  std::vector<std::string> trees;  // created in this order, so later ones have a later change time
  std::string opened;              // the tree whose MARK the open reads; empty: the open fails
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }

class SnapshotLocationTest : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override { test::reset_test_data_dir(); }
};

TEST_P(SnapshotLocationTest, OpensRepoOrWhileItIsMissingTheNewestParkedTree) {
  const LayoutCase& c = GetParam();
  fs::create_directories(package_path());
  for (const std::string& tree : c.trees) {
    test::write_file(package_path() / tree / "MARK", tree);
    // Change times a clock tick apart, whatever the file system's timestamp granularity.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto opened = open_current_snapshot(kPackage, O_RDONLY);
  if (c.opened.empty()) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ENOENT);
    return;
  }
  ASSERT_TRUE(opened.has_value()) << std::strerror(opened.error());
  EXPECT_EQ(test::read_file("/proc/self/fd/" + std::to_string(opened->get()) + "/MARK"), c.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SnapshotLocationTest,
    ::testing::Values(LayoutCase{"RepoOnly", {"repo"}, "repo"},
                      LayoutCase{"RepoBesideALeftoverParkedTree", {parked("1"), "repo"}, "repo"},
                      LayoutCase{"ParkedDuringATwoStepSwap", {parked("1")}, parked("1")},
                      // Names sort the other way round: the change time decides, as in the sweep.
                      LayoutCase{"NewestOfSeveralParkedTrees", {parked("f"), parked("0")}, parked("0")},
                      LayoutCase{"NoSnapshotYet", {}, ""},
                      LayoutCase{"OnlyAStagingTree", {".repo-staging-1"}, ""}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

TEST(SnapshotLocation, RefusesAnInvalidName) {
  auto opened = open_current_snapshot("..", O_RDONLY);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), EINVAL);
}

TEST(SnapshotLocation, LoadPackageReadsTheParkedTreeWhileRepoIsMissing) {
  test::reset_test_data_dir();
  test::write_file(package_path() / parked("1") / "Pelk.toml", "name = \"previous\"\n");
  test::write_file(package_path() / parked("1") / "docs" / "guide.md", "x");
  test::write_file(package_path() / "Package.toml", "id = \"p-1\"\n");
  auto package = load_package(kPackage);
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(package->config.name, "previous");
  ASSERT_EQ(package->files.size(), 2u);
}

}  // namespace
}  // namespace pelk
