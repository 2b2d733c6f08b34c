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

bool ConnectionTracker::make_room(std::size_t limit, Clock::duration stalled_after) {
  const Clock::rep stalled_since = (Clock::now() - stalled_after).time_since_epoch().count();
  std::lock_guard lock(mutex_);
  std::size_t staying = connections_.size() - evicting_;
  while (staying >= limit) {
    // Idle connections first, then stalled requests; the longest without progress in each.
    std::shared_ptr<Connection> victim;
    bool victim_idle = false;
    Clock::rep victim_progress = 0;
    for (const auto& connection : connections_) {
      if (connection->evicted || connection->serving) continue;
      const bool idle = connection->idle;
      const Clock::rep progress = connection->last_progress;
      if (!idle && progress > stalled_since) continue;
      if (victim == nullptr || (idle && !victim_idle) || (idle == victim_idle && progress < victim_progress)) {
        victim = connection;
        victim_idle = idle;
        victim_progress = progress;
      }
    }
    if (victim == nullptr) return false;
    victim->evicted = true;
    ++evicting_;
    --staying;
    asio::post(victim->executor, [this, victim] {
      if (victim->stream != nullptr && !victim->serving) {
        boost::system::error_code ignored;
        victim->stream->socket().close(ignored);
        return;
      }
      // Its request came in meanwhile: it stays, and the next make_room looks again.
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
