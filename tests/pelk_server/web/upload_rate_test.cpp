#include "web/upload_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk::web {
namespace {

using namespace std::chrono_literals;
using Clock = UploadPace::Clock;

TEST(UploadPace, TooSlowOnlyAfterTheGraceAndBelowTheAverage) {
  const Clock::time_point start{};
  const UploadRateFloor floor{1000, 10s};
  struct Case {
    std::string name;
    std::uint64_t received;
    Clock::duration elapsed;
    bool too_slow;
  };
  const Case cases[] = {
      {"nothing within the grace", 0, 10s, false},
      {"nothing just after the grace", 0, 10001ms, true},
      {"one byte every 25 s", 4, 100s, true},
      {"just at the floor", 20000, 20s, false},
      {"just below the floor", 19999, 20s, true},
      {"fast body long after", 1000000, 900s, false},
      {"fast start, then silence", 50000, 50s, false},
      {"fast start, then too long a silence", 50000, 50001ms, true},
  };
  for (const Case& c : cases) {
    UploadPace pace(floor, start);
    pace.add(c.received);
    EXPECT_EQ(pace.too_slow(start + c.elapsed), c.too_slow) << c.name;
  }
}

TEST(UploadPace, DeadlineMovesWithEveryByteAndNeverWithoutAFloor) {
  const Clock::time_point start{};
  UploadPace pace({1024, 10s}, start);
  EXPECT_EQ(pace.deadline(), start + 10s);
  pace.add(1024 * 30);
  EXPECT_EQ(pace.deadline(), start + 30s);
  pace.add(1024 * 30);
  EXPECT_EQ(pace.deadline(), start + 60s);
  pace.add(UINT64_MAX / 2);  // no overflow into the past
  EXPECT_GT(pace.deadline(), start + 60s);

  UploadPace unbounded({0, 10s}, start);
  EXPECT_EQ(unbounded.deadline(), Clock::time_point::max());
  EXPECT_FALSE(unbounded.too_slow(start + 1000000s));
}

}  // namespace
}  // namespace pelk::web
