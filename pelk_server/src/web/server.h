#pragma once
// The HTTP server: binds the listener, runs `workers` network threads, serves connections until a
// shutdown signal arrives, then shuts down gracefully (grace, then mercy, then force). Requests go
// through the Router; disk-bound handlers run on the blocking pool.

#include "web/router.h"
#include "web/server_options.h"

#include <memory>

namespace pelk::web {

class Server {
 public:
  // `templates` is owned by the caller and outlives the server.
  Server(ServerOptions options, Router router, const TemplateStore* templates);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until shutdown. Logs the launch line once listening. Returns the process
  // exit status: 0 after a graceful shutdown; non-zero when binding fails or the shutdown
  // did not finish within its periods.
  int run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelk::web
