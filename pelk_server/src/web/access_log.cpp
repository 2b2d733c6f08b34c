#include "web/access_log.h"

#include "pelk_common/log.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace pelk::web {
namespace {

// Control characters escaped as in other log lines, and the backslash and the quotation mark,
// which delimits the request line in the common format: a reader that takes `\` as an escape
// finds the field's end where it is ("/x\"" must not close the field early).
std::string quoted_part(std::string_view text) {
  std::string backslashes_doubled;
  backslashes_doubled.reserve(text.size());
  for (char c : text) {
    if (c == '\\') backslashes_doubled += '\\';
    backslashes_doubled += c;
  }
  std::string escaped = escape_controls(backslashes_doubled);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::tm utc(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  return parts;
}

std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(escape_controls(text))); }

}  // namespace

std::optional<AccessLogFormat> parse_access_log_format(std::string_view text) {
  if (text == "off") return AccessLogFormat::off;
  if (text == "common") return AccessLogFormat::common;
  if (text == "json") return AccessLogFormat::json;
  return std::nullopt;
}

std::string_view access_log_format_name(AccessLogFormat format) {
  switch (format) {
    case AccessLogFormat::off: return "off";
    case AccessLogFormat::common: return "common";
    case AccessLogFormat::json: return "json";
  }
  return "off";
}

std::string format_access_line(AccessLogFormat format, const AccessRecord& record) {
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(record.time);
  const std::tm parts = utc(record.time);
  const double duration = std::chrono::duration<double>(record.duration).count();
  if (format == AccessLogFormat::json) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(record.time - seconds).count();
    return fmt::format(
        R"({{"time":"{:%Y-%m-%dT%H:%M:%S}.{:03}Z","address":{},"method":{},"target":{},"version":"HTTP/{}.{}",)"
        R"("status":{},"bytes":{},"duration":{:.6f},"token":{}}})",
        parts, millis, json_text(record.address), json_text(record.method), json_text(record.target),
        record.version / 10, record.version % 10, record.status, record.bytes, duration,
        record.client_name.empty() ? std::string{"null"} : json_text(record.client_name));
  }
  return fmt::format(R"({} - {} [{:%d/%b/%Y:%H:%M:%S} +0000] "{} {} HTTP/{}.{}" {} {} {:.6f})",
                     escape_controls(record.address),
                     record.client_name.empty() ? std::string{"-"} : quoted_part(record.client_name), parts,
                     quoted_part(record.method), quoted_part(record.target), record.version / 10,
                     record.version % 10, record.status, record.bytes, duration);
}

}  // namespace pelk::web
