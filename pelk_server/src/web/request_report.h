#pragma once
// What a connection tells about each request it answered: the metrics of its route, method and
// status, and (with the `access_log` setting) its line of the request log. Routes marked quiet
// (health probes) are counted but not logged.

#include "web/access_log.h"
#include "web/response_writer.h"
#include "web/router.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::web {

struct RequestReport {
  const RoutePlan& plan;
  const Candidate* route;  // the first route to run; null when none matched ("none" in metrics)
  const RequestHeader& header;
  const WriteOutcome& written;
  std::chrono::system_clock::time_point received_at;
  std::chrono::steady_clock::duration taken;
  std::uint64_t bytes_received;  // header and body
  std::string_view client_name;  // the accepted token's name, or empty
};

// Counts the request and writes its log line (flushed at once) with `client`, the address the
// request counts as coming from (client_address.h), or "-" when the peer is unknown.
void report_request(const RequestReport& report, AccessLogFormat format,
                    const std::optional<boost::asio::ip::address>& client);

}  // namespace pelk::web
