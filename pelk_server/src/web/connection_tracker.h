#pragma once
// The open connections, so that a shutdown can close idle ones at once and the rest later. Each
// connection registers itself with a ConnectionRegistration for its lifetime; the tracker only
// ever touches a connection's stream on that connection's own io context, and not at all once the
// registration has ended. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace pelk::web {

class ConnectionTracker {
 public:
  struct Connection {
    boost::asio::any_io_executor executor;  // the connection's io context: touch the stream only there
    boost::beast::tcp_stream* stream = nullptr;
    bool idle = true;  // waiting for the next request (read and written on that context only)
    // Set while a response body is being produced off the network threads: stops the producer
    // when the connection is shut down or closed (called on the connection's io context).
    std::function<void()> interrupt;
  };

  std::shared_ptr<Connection> add(boost::asio::any_io_executor executor, boost::beast::tcp_stream* stream);
  void remove(const std::shared_ptr<Connection>& connection);
  std::size_t size() const;

  // From now on connections close after their current response.
  void begin_shutdown();
  bool stopping() const { return stopping_; }
  void close_idle();    // close connections that wait for a request
  // Ask every connection to close: no further reads or writes, and body producers are stopped.
  void shutdown_all();
  void close_all();  // close every socket (body producers are stopped too)

 private:
  template <class Action>
  void for_each(Action action);

  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
};

// Keeps one connection in the tracker for its own lifetime. Destroy it on the connection's io
// context just before the stream: work the tracker posts after that point finds no stream.
class ConnectionRegistration {
 public:
  ConnectionRegistration(ConnectionTracker& tracker, boost::asio::any_io_executor executor,
                         boost::beast::tcp_stream& stream);
  ~ConnectionRegistration();
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;

  ConnectionTracker::Connection& connection() { return *connection_; }

 private:
  ConnectionTracker& tracker_;
  std::shared_ptr<ConnectionTracker::Connection> connection_;
};

}  // namespace pelk::web
