#pragma once
// The open connections, so that a shutdown can close idle ones at once and the rest later, and so
// that at the connection cap a waiting client takes the slot of one that does nothing with it.
// Each connection registers itself with a ConnectionRegistration for its lifetime; the tracker
// only ever touches a connection's stream on that connection's own io context, and not at all
// once the registration has ended. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace pelk::web {

class ConnectionTracker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    boost::asio::any_io_executor executor;  // the connection's io context: touch the stream only there
    boost::beast::tcp_stream* stream = nullptr;
    // The session writes these on the connection's context; make_room reads them from the acceptor's.
    std::atomic<bool> idle{true};      // waiting for the next request
    std::atomic<bool> serving{false};  // its answer is being made or written: the server's turn
    std::atomic<bool> writing{false};  // of that, the answer is being written: the client's turn
    // When it last became idle, its request last moved on (the header complete, body bytes), or its
    // answer last did (the socket took bytes, or the body's producer handed some over).
    std::atomic<Clock::rep> last_progress{Clock::now().time_since_epoch().count()};
    bool evicted = false;  // chosen by make_room (guarded by the tracker's mutex)
    // Set while a response body is being produced off the network threads: stops the producer
    // when the connection is shut down or closed (called on the connection's io context).
    std::function<void()> interrupt;

    void mark_progress() { last_progress = Clock::now().time_since_epoch().count(); }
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

  // Makes room for one more connection while `limit` or more are open, not counting those
  // already being closed for room: closes the connection that has waited longest for its next
  // request, else the one whose request has made no progress for the longest time, at least
  // `stalled_after`, else the one whose client has taken nothing of its answer for the longest
  // time, at least `writer_stalled_after` (its body's producer is stopped). A connection whose
  // answer is being made is never chosen. False when room is still short and no connection can be
  // chosen.
  bool make_room(std::size_t limit, Clock::duration stalled_after, Clock::duration writer_stalled_after);

 private:
  template <class Action>
  void for_each(Action action);

  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::size_t evicting_ = 0;  // chosen by make_room and not yet removed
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
