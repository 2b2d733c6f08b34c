#include "web/cpu_quota.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelk::web {
namespace {

TEST(CpuLimit, FromCgroupCpuMax) {
  const std::vector<std::pair<std::string, std::optional<unsigned>>> cases = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},     {"150000 100000", 2},
      {"50000 100000\n", 1},          {"100000 0", std::nullopt}, {"garbage", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(cpu_limit_from_cpu_max(content), expected) << content;
  }
}

TEST(CpuLimit, WorkerCountIsPositiveAndWithinTheQuota) {
  unsigned workers = default_worker_count();
  EXPECT_GE(workers, 1u);
  if (std::optional<unsigned> quota = cgroup_cpu_limit()) {
    EXPECT_LE(workers, *quota);
  }
}

}  // namespace
}  // namespace pelk::web
