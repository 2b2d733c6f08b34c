#include "web/connection_tracker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

std::shared_ptr<ConnectionTracker::Connection> ConnectionTracker::add(asio::any_io_executor executor,
                                                                      beast::tcp_stream* stream) {
  auto connection = std::make_shared<Connection>();
  connection->executor = std::move(executor);
  connection->stream = stream;
  std::lock_guard lock(mutex_);
  connections_.insert(connection);
  return connection;
}

void ConnectionTracker::remove(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (connections_.erase(connection) > 0 && connection->evicted) --evicting_;
}

std::size_t ConnectionTracker::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void ConnectionTracker::begin_shutdown() { stopping_ = true; }

template <class Action>
void ConnectionTracker::for_each(Action action) {
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    // The stream belongs to the connection's io context; the connection outlives the posted work
    // because the session removes it only after its stream is done.
    asio::post(connection->executor, [connection, action] {
      if (connection->stream != nullptr) action(*connection);
    });
  }
}

void ConnectionTracker::close_idle() {
  for_each([](Connection& connection) {
    if (connection.idle) connection.stream->cancel();
  });
}

void ConnectionTracker::shutdown_all() {
  for_each([](Connection& connection) {
    boost::system::error_code ignored;
    connection.stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (connection.interrupt) connection.interrupt();
  });
}

void ConnectionTracker::close_all() {
  for_each([](Connection& connection) {
    boost::system::error_code ignored;
    connection.stream->socket().close(ignored);
    if (connection.interrupt) connection.interrupt();
  });
}

bool ConnectionTracker::make_room(std::size_t limit, Clock::duration stalled_after,
                                  Clock::duration writer_stalled_after) {
  const Clock::rep stalled_since = (Clock::now() - stalled_after).time_since_epoch().count();
  const Clock::rep writer_stalled_since = (Clock::now() - writer_stalled_after).time_since_epoch().count();
  // Idle connections first, then stalled requests, then stalled writers; the longest without
  // progress in each. Nothing while the server makes an answer: that is not the client's doing.
  enum Rank { idle, stalled_request, stalled_writer, none };
  auto rank_of = [&](const Connection& connection, Clock::rep progress) {
    if (connection.evicted) return none;
    if (!connection.serving) {
      if (connection.idle) return idle;
      return progress <= stalled_since ? stalled_request : none;
    }
    return connection.writing && progress <= writer_stalled_since ? stalled_writer : none;
  };
  std::lock_guard lock(mutex_);
  std::size_t staying = connections_.size() - evicting_;
  while (staying >= limit) {
    std::shared_ptr<Connection> victim;
    Rank victim_rank = none;
    Clock::rep victim_progress = 0;
    for (const auto& connection : connections_) {
      const Clock::rep progress = connection->last_progress;
      const Rank rank = rank_of(*connection, progress);
      if (rank == none) continue;
      if (victim == nullptr || rank < victim_rank || (rank == victim_rank && progress < victim_progress)) {
        victim = connection;
        victim_rank = rank;
        victim_progress = progress;
      }
    }
    if (victim == nullptr) return false;
    victim->evicted = true;
    ++evicting_;
    --staying;
    asio::post(victim->executor, [this, victim, writer_stalled_since] {
      const bool still_stalled_writer =
          victim->serving && victim->writing && victim->last_progress <= writer_stalled_since;
      if (victim->stream != nullptr && (!victim->serving || still_stalled_writer)) {
        boost::system::error_code ignored;
        victim->stream->socket().close(ignored);
        if (victim->interrupt) victim->interrupt();
        return;
      }
      // Its request came in, or its client took bytes, meanwhile: it stays, and the next make_room
      // looks again.
      std::lock_guard relock(mutex_);
      if (victim->evicted && connections_.contains(victim)) {
        victim->evicted = false;
        --evicting_;
      }
    });
  }
  return true;
}

ConnectionRegistration::ConnectionRegistration(ConnectionTracker& tracker, asio::any_io_executor executor,
                                               beast::tcp_stream& stream)
    : tracker_(tracker), connection_(tracker.add(std::move(executor), &stream)) {}

ConnectionRegistration::~ConnectionRegistration() {
  connection_->stream = nullptr;
  tracker_.remove(connection_);
}

}  // namespace pelk::web
