#include "web/access_log.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelk::web {
namespace {

using namespace std::chrono_literals;

// 2026-12-16 13:05:09.123 UTC
const auto kTime = std::chrono::system_clock::time_point{1797426309s + 123ms};

AccessRecord record(std::string_view target, std::string_view client_name = {}) {
  return AccessRecord{kTime, "192.0.2.1", "GET", target, 11, 200, 512, 412us, client_name};
}

TEST(AccessLogTest, CommonFormat) {
  EXPECT_EQ(format_access_line(AccessLogFormat::common, record("/api/pkg/x")),
            R"(192.0.2.1 - - [16/Dec/2026:13:05:09 +0000] "GET /api/pkg/x HTTP/1.1" 200 512 0.000412)");
  EXPECT_EQ(format_access_line(AccessLogFormat::common, record("/", "ci")),
            R"(192.0.2.1 - ci [16/Dec/2026:13:05:09 +0000] "GET / HTTP/1.1" 200 512 0.000412)");
}

TEST(AccessLogTest, JsonFormatReadsBack) {
  auto document = boost::json::parse(format_access_line(AccessLogFormat::json, record("/p?q=a", "ci"))).as_object();
  EXPECT_EQ(document.at("time").as_string(), "2026-12-16T13:05:09.123Z");
  EXPECT_EQ(document.at("address").as_string(), "192.0.2.1");
  EXPECT_EQ(document.at("target").as_string(), "/p?q=a");
  EXPECT_EQ(document.at("status").as_int64(), 200);
  EXPECT_EQ(document.at("bytes").as_int64(), 512);
  EXPECT_EQ(document.at("token").as_string(), "ci");
  EXPECT_TRUE(boost::json::parse(format_access_line(AccessLogFormat::json, record("/"))).as_object().at("token").is_null());
}

// Whatever a client puts in its request line, each request stays one line, and in the common
// format the request stays one quoted field.
TEST(AccessLogTest, HostileTargetsStayOneLine) {
  for (std::string_view target : {"/a\nFAKE 200", "/a\r\nb", "/\"quoted\" x", "/\x1b[31mred", "/\x7f", "/x\\\"",
                                  "/x\\\" 200 1 \"forged", "/\\\\\\"}) {
    for (AccessLogFormat format : {AccessLogFormat::common, AccessLogFormat::json}) {
      std::string line = format_access_line(format, record(target));
      EXPECT_EQ(line.find_first_of("\r\n\x1b\x7f"), std::string::npos) << line;
    }
    // Read as a parser does: a backslash escapes the next character; the first bare quotation
    // mark ends the field, and the status follows it.
    std::string common = format_access_line(AccessLogFormat::common, record(target));
    std::size_t at = common.find('"');
    ASSERT_NE(at, std::string::npos);
    for (++at; at < common.size() && common[at] != '"'; ++at) {
      if (common[at] == '\\') ++at;
    }
    EXPECT_EQ(common.substr(at, 6), "\" 200 ") << common;
  }
}

TEST(AccessLogTest, FormatNames) {
  for (AccessLogFormat format : {AccessLogFormat::off, AccessLogFormat::common, AccessLogFormat::json}) {
    EXPECT_EQ(parse_access_log_format(access_log_format_name(format)), format);
  }
  EXPECT_FALSE(parse_access_log_format("combined").has_value());
}

}  // namespace
}  // namespace pelk::web
