#pragma once
// One client connection: read a request header, route it, read or stream its body as the route
// asks, run the handler (on the blocking pool when it touches the disk), write the response with
// the default headers, and repeat while the connection is kept alive. Every wait has a deadline:
// the idle keep-alive wait, the header read, and each body read.

#include "web/blocking_pool.h"
#include "web/router.h"
#include "web/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace pelk::web {

// The open connections, so that a shutdown can close idle ones at once and the rest later.
class ConnectionTracker {
 public:
  struct Connection {
    boost::asio::any_io_executor executor;  // the connection's io context: touch the stream only there
    boost::beast::tcp_stream* stream = nullptr;
    bool idle = true;  // waiting for the next request (read and written on that context only)
  };

  std::shared_ptr<Connection> add(boost::asio::any_io_executor executor, boost::beast::tcp_stream* stream);
  void remove(const std::shared_ptr<Connection>& connection);
  std::size_t size() const;

  // From now on connections close after their current response.
  void begin_shutdown();
  bool stopping() const { return stopping_; }
  void close_idle();    // close connections that wait for a request
  void shutdown_all();  // ask every connection to close: no further reads or writes
  void close_all();     // close every socket

 private:
  template <class Action>
  void for_each(Action action);

  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
};

struct SessionContext {
  const Router& router;
  const TemplateStore* templates;
  const ServerOptions& options;
  BlockingPool& pool;
  ConnectionTracker& tracker;
};

// Serves one connection to its end. Never throws.
boost::asio::awaitable<void> run_session(boost::asio::ip::tcp::socket socket, SessionContext& context);

}  // namespace pelk::web
