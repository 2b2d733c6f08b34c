#include "web/connection_tracker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

std::shared_ptr<ConnectionTracker::Connection> ConnectionTracker::add(asio::any_io_executor executor,
                                                                      beast::tcp_stream* stream, Peer peer) {
  auto connection = std::make_shared<Connection>();
  connection->executor = std::move(executor);
  connection->stream = stream;
  connection->peer = peer.address;
  connection->shared_address = peer.counted;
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

template <class RankOf>
bool ConnectionTracker::evict_one(RankOf rank_of, Clock::rep writer_stalled_since, bool for_share) {
  std::shared_ptr<Connection> victim;
  int victim_rank = -1;
  Clock::rep victim_progress = 0;
  for (const auto& connection : connections_) {
    if (connection->evicted) continue;
    const Clock::rep progress = connection->last_progress;
    const int rank = rank_of(*connection, progress);
    if (rank < 0) continue;
    if (victim == nullptr || rank < victim_rank || (rank == victim_rank && progress < victim_progress)) {
      victim = connection;
      victim_rank = rank;
      victim_progress = progress;
    }
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  ++evicting_;
  asio::post(victim->executor, [this, victim, writer_stalled_since, for_share] {
    const bool making_answer = victim->serving && !victim->writing;
    const bool still_stalled_writer =
        victim->serving && victim->writing && victim->last_progress <= writer_stalled_since;
    const bool gives_way = for_share ? !making_answer : !victim->serving || still_stalled_writer;
    if (victim->stream != nullptr && gives_way) {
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
  return true;
}

std::size_t ConnectionTracker::staying_of(const asio::ip::address& address) const {
  std::size_t count = 0;
  for (const auto& connection : connections_) {
    if (!connection->evicted && connection->shared_address && connection->peer == address) ++count;
  }
  return count;
}

bool ConnectionTracker::make_room(std::size_t limit, Clock::duration stalled_after,
                                  Clock::duration writer_stalled_after) {
  const Peer uncounted{{}, false};
  const RoomRules rules{limit, stalled_after, writer_stalled_after, std::numeric_limits<std::size_t>::max()};
  return make_room_for(uncounted, rules) != Room::none;
}

ConnectionTracker::Room ConnectionTracker::make_room_for(const Peer& newcomer, const RoomRules& rules) {
  const Clock::rep stalled_since = (Clock::now() - rules.stalled_after).time_since_epoch().count();
  const Clock::rep writer_stalled_since = (Clock::now() - rules.writer_stalled_after).time_since_epoch().count();
  // Idle connections first, then stalled requests, then stalled writers; the longest without
  // progress in each. Nothing while the server makes an answer: that is not the client's doing.
  enum Rank { idle, stalled_request, stalled_writer };
  auto usual_rank = [&](const Connection& connection, Clock::rep progress) -> int {
    if (!connection.serving) {
      if (connection.idle) return idle;
      return progress <= stalled_since ? stalled_request : -1;
    }
    return connection.writing && progress <= writer_stalled_since ? stalled_writer : -1;
  };
  std::lock_guard lock(mutex_);
  std::size_t staying = connections_.size() - evicting_;
  while (staying >= rules.limit) {
    if (!evict_one(usual_rank, writer_stalled_since, false)) {
      if (newcomer.counted && staying_of(newcomer.address) >= rules.per_address) return Room::refused;
      // The counted addresses over their share give way, the one that holds the most first.
      std::map<asio::ip::address, std::size_t> held;
      for (const auto& connection : connections_) {
        if (!connection->evicted && connection->shared_address) ++held[connection->peer];
      }
      std::vector<std::pair<std::size_t, asio::ip::address>> over_share;
      for (const auto& [address, count] : held) {
        if (count > rules.per_address) over_share.emplace_back(count, address);
      }
      std::sort(over_share.begin(), over_share.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      bool chosen = false;
      for (const auto& [count, address] : over_share) {
        auto share_rank = [&address](const Connection& connection, Clock::rep) -> int {
          const bool making_answer = connection.serving && !connection.writing;
          return connection.shared_address && connection.peer == address && !making_answer ? 0 : -1;
        };
        if ((chosen = evict_one(share_rank, writer_stalled_since, true))) break;
      }
      if (!chosen) return Room::none;
    }
    --staying;
  }
  return Room::coming;
}

ConnectionTracker::Peer share_peer(const asio::ip::address& address, const TrustedProxies& trusted_proxies) {
  asio::ip::address plain = address;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    plain = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return {plain, !trusted_proxies.contains(address)};
}

ConnectionRegistration::ConnectionRegistration(ConnectionTracker& tracker, asio::any_io_executor executor,
                                               beast::tcp_stream& stream, ConnectionTracker::Peer peer)
    : tracker_(tracker), connection_(tracker.add(std::move(executor), &stream, std::move(peer))) {}

ConnectionRegistration::~ConnectionRegistration() {
  connection_->stream = nullptr;
  tracker_.remove(connection_);
}

}  // namespace pelk::web
