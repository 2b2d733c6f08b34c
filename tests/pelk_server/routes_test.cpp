#include "routes.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelk {
namespace {

// The archive limits come from the settings' limits table; plain numbers for the counts and the
// ratio, byte sizes for the total.
TEST(RouteSettings, ReadTheArchiveLimits) {
  test::TempDir dir;
  struct Case {
    std::string limits;  // PELK_LIMITS, empty for none
    ArchiveLimits expected;
  };
  const ArchiveLimits defaults;
  const std::vector<Case> cases = {
      {"", defaults},
      {"{archive-ratio = 50}", {defaults.max_total_bytes, defaults.max_members, defaults.max_path_length, 50}},
      {"{archive-size = \"1 GiB\", archive-members = 10, archive-path = 100, archive-ratio = 0}",
       {std::uint64_t{1} << 30, 10, 100, 0}},
  };
  for (const auto& [limits, expected] : cases) {
    web::Environment environment;
    if (!limits.empty()) environment.emplace_back("PELK_LIMITS", limits);
    auto settings = web::load_settings(dir.path(), environment);
    ASSERT_TRUE(settings.has_value()) << limits;
    ArchiveLimits got = RouteSettings::from(*settings).archive_limits;
    EXPECT_EQ(got.max_total_bytes, expected.max_total_bytes) << limits;
    EXPECT_EQ(got.max_members, expected.max_members) << limits;
    EXPECT_EQ(got.max_path_length, expected.max_path_length) << limits;
    EXPECT_EQ(got.max_ratio, expected.max_ratio) << limits;
    EXPECT_EQ(got.ratio_floor, defaults.ratio_floor) << limits;
  }
}

}  // namespace
}  // namespace pelk
