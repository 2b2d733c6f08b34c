#pragma once
// The request log (the `access_log` setting): one line per answered request, in the common log
// format extended by the duration, or as one JSON object. Outside input (the target, the method,
// a token's name) is escaped as in every other log line, so a line is always one line; tokens
// themselves never appear, only the name of the one that was accepted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::web {

enum class AccessLogFormat { off, common, json };

// "off", "common" or "json".
std::optional<AccessLogFormat> parse_access_log_format(std::string_view text);
std::string_view access_log_format_name(AccessLogFormat format);

struct AccessRecord {
  std::chrono::system_clock::time_point time;  // when the request's header arrived
  std::string_view address;                    // the client's address
  std::string_view method;
  std::string_view target;
  unsigned version = 11;  // 10 or 11
  unsigned status = 0;
  std::uint64_t bytes = 0;  // answer body bytes sent
  std::chrono::microseconds duration{0};
  std::string_view client_name;  // the accepted token's name; empty: none
};

// common: 127.0.0.1 - ci [16/Dec/2026:13:05:09 +0000] "GET /api/pkg/x HTTP/1.1" 200 512 0.000412
// json:   {"time":"2026-12-16T13:05:09.123Z","address":"127.0.0.1","method":"GET",...}
std::string format_access_line(AccessLogFormat format, const AccessRecord& record);

}  // namespace pelk::web
