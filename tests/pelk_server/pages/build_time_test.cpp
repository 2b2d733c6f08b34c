/*
 * Pins down which date and time texts parse_build_time accepts and the milliseconds since 1970 UTC
 * it gives for them.
 */
#include "pages/build_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelk {
namespace {

TEST(BuildTime, ReadsDatesAndTimesWithZones) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> millis;
  };
  const std::optional<std::int64_t> none;
  // A zone offset is subtracted: 00:00:00-00:30 is 00:30 UTC, so 30 * 60 * 1000 = 1800000. Without
  // a zone the time counts as UTC. Digits past the third decimal are dropped, so .123456 gives
  // 123.
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1970-01-01T00:00:01Z", 1000},
      {"1970-01-01t00:00:01z", 1000},
      {"1970-01-01 00:01", 60000},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00-00:30", 1800000},
      {"1970-01-01T00:00:00.25Z", 250},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2023-02-29", none},
      {"2024-13-01", none},
      {"2024-01-01T24:00:00Z", none},
      {"2024-01-01T10:00:00.Z", none},
      {"2024-01-01T10:00:00Zjunk", none},
      {"2024-01-01T10:00:00+0100", none},
      {"2024-1-1", none},
      {"yesterday", none},
      {"", none},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_build_time(c.text), c.millis) << c.text;
}

}  // namespace
}  // namespace pelk
