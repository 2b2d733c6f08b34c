#include "web/request_report.h"

#include "metrics/server_metrics.h"
#include "pelk_common/log.h"

namespace pelk::web {
namespace {

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

void report_request(const RequestReport& report, AccessLogFormat format,
                    const std::optional<boost::asio::ip::address>& client) {
  std::string_view route = report.route != nullptr ? std::string_view{report.route->route->name} : "none";
  metrics::request_finished(route, method_name(report.header.method()), report.written.status,
                            std::chrono::duration<double>(report.taken).count(), report.bytes_received,
                            report.written.body_bytes);
  if (format == AccessLogFormat::off) return;
  if (report.route != nullptr && report.route->route->quiet) return;
  const std::string address = client ? client->to_string() : std::string{"-"};
  AccessRecord record{report.received_at,
                      address,
                      view(report.header.method_string()),
                      view(report.header.target()),
                      report.header.version(),
                      report.written.status,
                      report.written.body_bytes,
                      std::chrono::duration_cast<std::chrono::microseconds>(report.taken),
                      report.client_name};
  log_access(format_access_line(format, record));
  flush_log();
}

}  // namespace pelk::web
