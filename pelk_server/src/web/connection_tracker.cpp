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
  connections_.erase(connection);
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

ConnectionRegistration::ConnectionRegistration(ConnectionTracker& tracker, asio::any_io_executor executor,
                                               beast::tcp_stream& stream)
    : tracker_(tracker), connection_(tracker.add(std::move(executor), &stream)) {}

ConnectionRegistration::~ConnectionRegistration() {
  connection_->stream = nullptr;
  tracker_.remove(connection_);
}

}  // namespace pelk::web
