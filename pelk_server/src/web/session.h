#pragma once
// One client connection: read a request header, check its Host and where it comes from
// (site_check.h), route it, read or stream its body as the route asks, run the handler (on the
// blocking pool when it touches the disk), write the response with the default headers, and repeat
// while the connection is kept alive. Every wait has a deadline: the idle keep-alive wait, the
// header read, each body read (and the body's rate floor), and each write of the answer (a progress
// timeout: it starts anew whenever the client takes some bytes). Bodies are read by body_reader.h,
// answers written by response_writer.h, and the connection is registered with the tracker for as
// long as it lives.

#include "web/blocking_pool.h"
#include "web/connection_tracker.h"
#include "web/failure_throttle.h"
#include "web/router.h"
#include "web/server_options.h"
#include "web/styled_errors.h"
#include "web/upload_slots.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelk::web {

struct SessionContext {
  const LiveConfigSlot& live;  // the route table, body limits and request log, as now
  const TemplateStore* templates;
  const ServerOptions& options;
  BlockingPool& pool;
  ConnectionTracker& tracker;
  FailureThrottle& throttle;
  UploadSlots& uploads;
  const StyledErrors* styled_errors = nullptr;  // error pages of the HTML routes
};

// Serves one connection to its end. Never throws.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, SessionContext& context);

}  // namespace pelk::web
