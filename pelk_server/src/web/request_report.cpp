#include "web/request_report.h"

#include "metrics/server_metrics.h"
#include "pelk_common/log.h"

namespace pelk::web {
namespace {

// The proxy's header when one is trusted and present, else the peer's address.
std::string client_address(const RequestHeader& header, boost::beast::tcp_stream& stream,
                           const std::optional<std::string>& ip_header) {
  if (ip_header) {
    auto found = header.find(*ip_header);
    if (found != header.end() && !found->value().empty()) return std::string{found->value()};
  }
  boost::system::error_code ec;
  auto peer = stream.socket().remote_endpoint(ec);
  return ec ? std::string{"-"} : peer.address().to_string();
}

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

void report_request(const RequestReport& report, AccessLogFormat format, const std::optional<std::string>& ip_header,
                    boost::beast::tcp_stream& stream) {
  std::string_view route = report.route != nullptr ? std::string_view{report.route->route->name} : "none";
  metrics::request_finished(route, method_name(report.plan.method), report.written.status,
                            std::chrono::duration<double>(report.taken).count(), report.bytes_received,
                            report.written.body_bytes);
  if (format == AccessLogFormat::off) return;
  if (report.route != nullptr && report.route->route->quiet) return;
  std::string address = client_address(report.header, stream, ip_header);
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
