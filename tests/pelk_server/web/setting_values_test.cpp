#include "web/setting_values.h"
#include "support/byte_units.h"

#include <gtest/gtest.h>

#include <csignal>
#include <utility>
#include <vector>

namespace pelk::web {
namespace {

using test::KiB;
using test::MiB;

TEST(ParseByteSize, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"512", 512},
      {"0", 0},
      {"1 B", 1},
      {"1 KiB", KiB},
      {"1KiB", KiB},
      {"1 kB", 1000},
      {"1 KB", 1000},
      {"2 mib", 2 * MiB},
      {"1.5 MiB", 1536 * KiB},
      {"0.5 B", 0},
      {"3 GB", 3000000000ull},
      {"1 TiB", 1ull << 40},
      {"1 PB", 1000000000000000ull},
      {"15 EiB", 15ull << 60},
      {" 8 KiB ", 8 * KiB},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"16 EiB", std::nullopt},
      {"20 EB", std::nullopt},
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {"-1 KiB", std::nullopt},
      {"1 XB", std::nullopt},
      {"1 K", std::nullopt},
      {"1.", std::nullopt},
      {".5 KiB", std::nullopt},
      {"1  KiB", std::nullopt},
      {"1 KiB x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_byte_size(text), expected) << "\"" << text << "\"";
  }
  EXPECT_EQ(format_byte_size(2 * MiB), "2 MiB");
  EXPECT_EQ(format_byte_size(1000), "1000 B");
  EXPECT_EQ(format_byte_size(0), "0 B");
}

TEST(ShutdownSignals, KnownNames) {
  EXPECT_EQ(shutdown_signal_number("term"), SIGTERM);
  EXPECT_EQ(shutdown_signal_number("INT"), SIGINT);
  EXPECT_EQ(shutdown_signal_number("io"), SIGIO);
  EXPECT_EQ(shutdown_signal_number("kill"), std::nullopt);
  EXPECT_EQ(shutdown_signal_number("sigterm"), std::nullopt);
  // The name is kept as the table spells it, whatever the case it was written in.
  ASSERT_TRUE(find_shutdown_signal("USR1").has_value());
  EXPECT_EQ(find_shutdown_signal("USR1")->name, "usr1");
}

TEST(LogLevelNames, ParseIgnoresCaseAndRoundTrips) {
  const std::vector<std::pair<std::string, std::optional<LogLevel>>> cases = {
      {"off", LogLevel::off},      {"critical", LogLevel::critical}, {"Normal", LogLevel::normal},
      {"DEBUG", LogLevel::debug},  {"loud", std::nullopt},           {"", std::nullopt},
      {"debug ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_log_level(text), expected) << "\"" << text << "\"";
  }
  for (LogLevel level : {LogLevel::off, LogLevel::critical, LogLevel::normal, LogLevel::debug}) {
    EXPECT_EQ(parse_log_level(log_level_name(level)), level);
  }
}

}  // namespace
}  // namespace pelk::web
