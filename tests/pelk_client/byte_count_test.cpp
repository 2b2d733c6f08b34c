/*
 * Checks parse_byte_count against a table of texts: a count with an optional unit is scaled by
 * powers of 1024, and a refused text yields nullopt.
 */
#include "pelk_client/byte_count.h"

#include <gtest/gtest.h>

#include <optional>

namespace pelk::client {
namespace {

TEST(ByteCount, ParsesWhatFitsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The largest count with G is 8589934591, or 2^33 - 1: shifted by 30 bits it stays below 2^63,
  // while 2^33 gives exactly 2^63 and is refused.
  const Case cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"512k", 512 * 1024},
      {"2M", 2 << 20},
      {"3MiB", 3 << 20},
      {"1G", 1ull << 30},
      {"10B", 10},
      {"9223372036854775807", 9223372036854775807ull},
      {"9223372036854775808", std::nullopt},   // past 2^63 - 1
      {"99999999999999999999", std::nullopt},  // past 2^64 while reading digits
      {"8589934591G", 8589934591ull << 30},
      {"8589934592G", std::nullopt},
      {"", std::nullopt},
      {"k", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
      {"1T", std::nullopt},
      {"1 k", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_count(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace pelk::client
