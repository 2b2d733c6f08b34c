// Which connection gives way at the connection cap: the longest idle first, then the request
// stalled for longest, never one whose answer is under way or a request still moving.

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

  void add(std::string name, bool idle, bool serving, Clock::duration since_progress) {
    Tracked tracked{std::move(name), std::make_unique<boost::beast::tcp_stream>(io_), nullptr};
    tracked.stream->socket().open(asio::ip::tcp::v4());
    tracked.connection = tracker_.add(io_.get_executor(), tracked.stream.get());
    tracked.connection->idle = idle;
    tracked.connection->serving = serving;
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

TEST_F(MakeRoomTest, IdleFirstThenStalledNeverBusyOrMoving) {
  add("idle for 30 s", true, false, 30s);
  add("idle for 1 s", true, false, 1s);
  add("stalled for 60 s", false, false, 60s);
  add("stalled for 5 s", false, false, 5s);
  add("moving", false, false, 100ms);
  add("answering for 100 s", false, true, 100s);
  const auto stalled_after = 2s;

  using Names = std::vector<std::string>;
  ASSERT_TRUE(tracker_.make_room(6, stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s"}));
  // The connection being closed still counts as open, but room for one is already coming.
  ASSERT_TRUE(tracker_.make_room(6, stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s"}));
  ASSERT_TRUE(tracker_.make_room(5, stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s", "idle for 1 s"}));
  ASSERT_TRUE(tracker_.make_room(3, stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s", "idle for 1 s", "stalled for 60 s", "stalled for 5 s"}));
  EXPECT_FALSE(tracker_.make_room(2, stalled_after));
  EXPECT_EQ(closed(), (Names{"idle for 30 s", "idle for 1 s", "stalled for 60 s", "stalled for 5 s"}));

  // Sessions that end leave the tracker; their count of closes in progress goes with them.
  for (const char* name : {"idle for 30 s", "idle for 1 s", "stalled for 60 s", "stalled for 5 s"}) {
    tracker_.remove(find(name).connection);
  }
  EXPECT_EQ(tracker_.size(), 2u);
  EXPECT_TRUE(tracker_.make_room(3, stalled_after));
  EXPECT_FALSE(tracker_.make_room(2, stalled_after));
}

TEST_F(MakeRoomTest, ConnectionWhoseAnswerStartedMeanwhileStaysAndAnotherGoes) {
  add("idle for 30 s", true, false, 30s);
  add("idle for 10 s", true, false, 10s);
  ASSERT_TRUE(tracker_.make_room(2, 2s));
  find("idle for 30 s").connection->serving = true;  // its request came in before the close ran
  EXPECT_TRUE(closed().empty());
  ASSERT_TRUE(tracker_.make_room(2, 2s));
  EXPECT_EQ(closed(), std::vector<std::string>{"idle for 10 s"});
}

}  // namespace
}  // namespace pelk::web
