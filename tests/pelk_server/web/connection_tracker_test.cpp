// Which connection gives way at the connection cap: the longest idle first, then the request
// stalled for longest, then the answer whose client took nothing for longest; never one whose
// answer is being made, nor a request or an answer still moving.

#include "web/connection_tracker.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pelk::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = ConnectionTracker::Clock;

class MakeRoomTest : public ::testing::Test {
 protected:
  struct Tracked {
    std::string name;
    std::unique_ptr<boost::beast::tcp_stream> stream;
    std::shared_ptr<ConnectionTracker::Connection> connection;
  };

  void add(std::string name, bool idle, bool serving, Clock::duration since_progress, bool writing = false,
           ConnectionTracker::Peer peer = {{}, false}) {
    Tracked tracked{std::move(name), std::make_unique<boost::beast::tcp_stream>(io_), nullptr};
    tracked.stream->socket().open(asio::ip::tcp::v4());
    tracked.connection = tracker_.add(io_.get_executor(), tracked.stream.get(), peer);
    tracked.connection->idle = idle;
    tracked.connection->serving = serving;
    tracked.connection->writing = writing;
    tracked.connection->last_progress = (Clock::now() - since_progress).time_since_epoch().count();
    connections_.push_back(std::move(tracked));
  }

  // Runs the closes make_room posted; returns the names of the connections closed so far.
  std::vector<std::string> closed() {
    io_.restart();
    io_.run();
    std::vector<std::string> names;
    for (const Tracked& tracked : connections_) {
      if (!tracked.stream->socket().is_open()) names.push_back(tracked.name);
    }
    return names;
  }

  Tracked& find(const std::string& name) {
    for (Tracked& tracked : connections_) {
      if (tracked.name == name) return tracked;
    }
    throw std::out_of_range(name);
  }

  asio::io_context io_;
  ConnectionTracker tracker_;
  std::vector<Tracked> connections_;
};

TEST_F(MakeRoomTest, IdleFirstThenStalledThenStalledWritersNeverBusyOrMoving) {
  add("idle for 30 s", true, false, 30s);
  add("idle for 1 s", true, false, 1s);
  add("stalled for 60 s", false, false, 60s);
  add("stalled for 5 s", false, false, 5s);
  add("moving", false, false, 100ms);
  add("answering for 100 s", false, true, 100s);
  add("writing, nothing taken for 90 s", false, true, 90s, true);
  add("writing, nothing taken for 4 s", false, true, 4s, true);
  add("writing, bytes taken 1 s ago", false, true, 1s, true);
  const auto stalled_after = 2s;
  const auto writer_stalled_after = 3s;

  using Names = std::vector<std::string>;
  ASSERT_TRUE(tracker_.make_room(9, stalled_after, writer_stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s"}));
  // The connection being closed still counts as open, but room for one is already coming.
  ASSERT_TRUE(tracker_.make_room(9, stalled_after, writer_stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s"}));
  ASSERT_TRUE(tracker_.make_room(8, stalled_after, writer_stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s", "idle for 1 s"}));
  ASSERT_TRUE(tracker_.make_room(6, stalled_after, writer_stalled_after));
  const Names requests_gone{"idle for 30 s", "idle for 1 s", "stalled for 60 s", "stalled for 5 s"};
  EXPECT_EQ(closed(), requests_gone);
  ASSERT_TRUE(tracker_.make_room(5, stalled_after, writer_stalled_after));
  Names writers_gone = requests_gone;
  writers_gone.push_back("writing, nothing taken for 90 s");
  EXPECT_EQ(closed(), writers_gone);
  ASSERT_TRUE(tracker_.make_room(4, stalled_after, writer_stalled_after));
  writers_gone.push_back("writing, nothing taken for 4 s");
  EXPECT_EQ(closed(), writers_gone);
  EXPECT_FALSE(tracker_.make_room(3, stalled_after, writer_stalled_after));
  EXPECT_EQ(closed(), writers_gone);

  // Sessions that end leave the tracker; their count of closes in progress goes with them.
  for (const std::string& name : writers_gone) tracker_.remove(find(name).connection);
  EXPECT_EQ(tracker_.size(), 3u);
  EXPECT_TRUE(tracker_.make_room(4, stalled_after, writer_stalled_after));
  EXPECT_FALSE(tracker_.make_room(3, stalled_after, writer_stalled_after));
}

TEST_F(MakeRoomTest, ConnectionWhoseAnswerStartedMeanwhileStaysAndAnotherGoes) {
  add("idle for 30 s", true, false, 30s);
  add("idle for 10 s", true, false, 10s);
  ASSERT_TRUE(tracker_.make_room(2, 2s, 3s));
  find("idle for 30 s").connection->serving = true;  // its request came in before the close ran
  EXPECT_TRUE(closed().empty());
  ASSERT_TRUE(tracker_.make_room(2, 2s, 3s));
  EXPECT_EQ(closed(), std::vector<std::string>{"idle for 10 s"});
}

TEST_F(MakeRoomTest, WriterWhoseClientTookBytesMeanwhileStays) {
  add("writing, nothing taken for 10 s", false, true, 10s, true);
  add("writing, nothing taken for 5 s", false, true, 5s, true);
  ASSERT_TRUE(tracker_.make_room(2, 2s, 3s));
  find("writing, nothing taken for 10 s").connection->mark_progress();  // before the close ran
  EXPECT_TRUE(closed().empty());
  ASSERT_TRUE(tracker_.make_room(2, 2s, 3s));
  EXPECT_EQ(closed(), std::vector<std::string>{"writing, nothing taken for 5 s"});
}

// At the cap, with no connection that gives way by the usual rules: an address over its share gives
// one of its connections (the longest without progress, not one whose answer is being made) to a
// newcomer from an address under its share, or from a trusted proxy; a newcomer from an address
// that holds its share is refused; a trusted proxy's connections are neither counted nor taken.
TEST_F(MakeRoomTest, AtTheCapAnAddressHoldsNoMoreThanItsShare) {
  const ConnectionTracker::Peer a{asio::ip::make_address("192.0.2.1"), true};
  const ConnectionTracker::Peer b{asio::ip::make_address("192.0.2.2"), true};
  const ConnectionTracker::Peer proxy{asio::ip::make_address("192.0.2.9"), false};
  add("a: request moving", false, false, 100ms, false, a);
  add("a: answer being made", false, true, 30s, false, a);
  add("a: answer taken 1 s ago", false, true, 1s, true, a);
  add("b: request moving", false, false, 100ms, false, b);
  add("proxy: request moving", false, false, 200ms, false, proxy);
  add("proxy: answer being made", false, true, 50s, false, proxy);
  using Room = ConnectionTracker::Room;
  using Names = std::vector<std::string>;
  auto rules = [](std::size_t limit, std::size_t per_address) {
    return ConnectionTracker::RoomRules{limit, 2s, 3s, per_address};
  };

  struct Case {
    const char* name;
    ConnectionTracker::Peer newcomer;
    std::size_t per_address;
    Room room;
  };
  const Case nothing_closes[] = {
      {"no address over its share", b, 3, Room::none},
      {"the newcomer's address holds its share", a, 3, Room::refused},
      {"the newcomer's address is over its share", a, 1, Room::refused},
      {"no share", {{}, false}, 6, Room::none},
  };
  for (const auto& c : nothing_closes) {
    EXPECT_EQ(tracker_.make_room_for(c.newcomer, rules(6, c.per_address)), c.room) << c.name;
    EXPECT_TRUE(closed().empty()) << c.name;
  }
  EXPECT_FALSE(tracker_.make_room(6, 2s, 3s));

  ASSERT_EQ(tracker_.make_room_for(b, rules(6, 2)), Room::coming);
  EXPECT_EQ(closed(), (Names{"a: answer taken 1 s ago"}));  // it moved less lately than the request
  // Five stay; a still holds two, over a share of one: the request gives way, never the answer.
  ASSERT_EQ(tracker_.make_room_for(proxy, rules(5, 1)), Room::coming);
  EXPECT_EQ(closed(), (Names{"a: request moving", "a: answer taken 1 s ago"}));
  for (const char* name : {"a: request moving", "a: answer taken 1 s ago"}) tracker_.remove(find(name).connection);
  EXPECT_EQ(tracker_.make_room_for(b, rules(4, 1)), Room::refused);
  // With a share of none, a's answer being made stays: b gives its request.
  ASSERT_EQ(tracker_.make_room_for(proxy, rules(4, 0)), Room::coming);
  EXPECT_EQ(closed(), (Names{"a: request moving", "a: answer taken 1 s ago", "b: request moving"}));
}

}  // namespace
}  // namespace pelk::web
