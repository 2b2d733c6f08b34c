#pragma once
// What the HTTP server is told at launch: where to listen, its threads, timeouts, caps and
// shutdown policy. Read by the server and by every connection it serves.

#include "web/access_log.h"
#include "web/client_address.h"
#include "web/live_config.h"
#include "web/allowed_hosts.h"
#include "web/upload_rate.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelk::web {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8000;
  unsigned workers = 1;
  unsigned max_blocking = 512;
  std::optional<std::string> ident = "pelk-server";  // Server header; nullopt: none
  // Host names answered; others get 421 (site_check.h).
  AllowedHosts allowed_hosts = default_allowed_hosts("127.0.0.1");
  // The request-body limits by name and the request log (below) at start; a reload replaces
  // them (LiveConfig).
  std::map<std::string, std::uint64_t, std::less<>> limits;
  std::chrono::seconds keep_alive{5};                // 0: one request per connection
  std::chrono::seconds header_timeout{10};           // to receive a whole request header
  // A client that takes no byte of an answer for this long loses the connection; one that keeps
  // taking bytes is never cut off, however long the answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // At the cap, a new client takes the slot of the longest-idle connection, else of the request
  // that has made no progress for longest; only when none can give way does it wait.
  std::size_t max_connections = 4096;
  // At the cap, connections one address may hold (trusted proxies aside): a newcomer from another
  // address takes the slot of one of an address over it, and one from an address that holds it
  // is closed when nothing gives way (connection_tracker.h).
  std::size_t max_connections_per_address = 256;
  bool compress = true;  // gzip compressible answers for clients that accept it
  // Paths whose default HTML error documents are the template "error" (styled_errors.h).
  std::vector<std::string> styled_error_prefixes;
  AccessLogFormat access_log = AccessLogFormat::off;  // one line per request
  // Asked on SIGHUP for a new LiveConfig; none: SIGHUP is only logged.
  Reloader reload;
  // A header that names the client's address behind a proxy, for the request log; none: the peer's.
  std::optional<std::string> ip_header;
  // The peers whose `ip_header` is believed (client_address.h); none by default.
  TrustedProxies trusted_proxies;
  std::size_t max_uploads = 8;          // streamed uploads in flight; more are answered 503
  UploadRateFloor upload_rate_floor;    // slower bodies are answered 408
  // Shutdown policy.
  bool shutdown_on_ctrlc = true;
  std::vector<int> shutdown_signals;
  std::chrono::seconds grace{2};
  std::chrono::seconds mercy{3};
  bool force = true;
};

}  // namespace pelk::web
