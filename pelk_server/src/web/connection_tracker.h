#pragma once
// The open connections, so that a shutdown can close idle ones at once and the rest later, and so
// that at the connection cap a waiting client takes the slot of one that does nothing with it.
// Each connection registers itself with a ConnectionRegistration for its lifetime; the tracker
// only ever touches a connection's stream on that connection's own io context, and not at all
// once the registration has ended. Thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/client_address.h"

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
    boost::asio::ip::address peer;  // the address it comes from
    bool shared_address = true;      // counts against the address's share (not a trusted proxy)
    bool evicted = false;  // chosen by make_room (guarded by the tracker's mutex)
    // Set while a response body is being produced off the network threads: stops the producer
    // when the connection is shut down or closed (called on the connection's io context).
    std::function<void()> interrupt;

    void mark_progress() { last_progress = Clock::now().time_since_epoch().count(); }
  };

  // Where a connection comes from, for the share of the connection cap one address may hold.
  struct Peer {
    boost::asio::ip::address address;
    bool counted = true;  // false for a trusted proxy, which carries many clients
  };

  // The bounds make_room keeps.
  struct RoomRules {
    std::size_t limit;                      // open connections at most
    Clock::duration stalled_after;          // a request without progress this long gives way
    Clock::duration writer_stalled_after;   // an answer whose client took nothing this long gives way
    std::size_t per_address;                // at the cap, connections one counted address may hold
  };

  enum class Room {
    coming,   // connections were chosen to close: look again shortly
    none,     // none can give way yet: wait
    refused,  // the newcomer's address holds its share and none can give way: close the newcomer
  };

  std::shared_ptr<Connection> add(boost::asio::any_io_executor executor, boost::beast::tcp_stream* stream,
                                  Peer peer);
  // A connection from no known peer: not counted against any address's share.
  std::shared_ptr<Connection> add(boost::asio::any_io_executor executor, boost::beast::tcp_stream* stream) {
    return add(std::move(executor), stream, Peer{{}, false});
  }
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

  // make_room for a `newcomer`, with the share of the cap one address may hold: when no connection
  // gives way by the rules above, a newcomer whose address holds fewer than `per_address`
  // connections takes the slot of a connection of the counted address that holds the most, when
  // that is more than `per_address` (the one longest without progress whose answer is not being
  // made); a newcomer whose own counted address holds `per_address` or more is refused instead of
  // waiting, so that it does not keep the clients behind it from being accepted.
  Room make_room_for(const Peer& newcomer, const RoomRules& rules);

 private:
  template <class Action>
  void for_each(Action action);
  // Chooses the connection with the lowest rank (a callable of the connection and its progress
  // giving an int, negative for never), the longest without progress among equals, and posts its
  // close, done unless the connection's state changed meanwhile (for_share: unless its answer is
  // being made); false when none could be chosen. The caller holds mutex_.
  template <class RankOf>
  bool evict_one(RankOf rank_of, Clock::rep writer_stalled_since, bool for_share);
  // Connections of `address` still staying (not evicted), among those counted. The caller holds mutex_.
  std::size_t staying_of(const boost::asio::ip::address& address) const;

  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::size_t evicting_ = 0;  // chosen by make_room and not yet removed
  std::atomic<bool> stopping_{false};
};

// The peer as the share of the cap counts it: IPv4 clients on an IPv6 socket as IPv4, and a
// trusted proxy (which carries many clients) not counted.
ConnectionTracker::Peer share_peer(const boost::asio::ip::address& address, const TrustedProxies& trusted_proxies);

// Keeps one connection in the tracker for its own lifetime. Destroy it on the connection's io
// context just before the stream: work the tracker posts after that point finds no stream.
class ConnectionRegistration {
 public:
  ConnectionRegistration(ConnectionTracker& tracker, boost::asio::any_io_executor executor,
                         boost::beast::tcp_stream& stream, ConnectionTracker::Peer peer);
  ~ConnectionRegistration();
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;

  ConnectionTracker::Connection& connection() { return *connection_; }

 private:
  ConnectionTracker& tracker_;
  std::shared_ptr<ConnectionTracker::Connection> connection_;
};

}  // namespace pelk::web
