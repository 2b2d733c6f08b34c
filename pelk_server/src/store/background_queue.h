#pragma once
// BackgroundQueue: one thread that works through named items in the order they were queued, each
// no sooner than its due time; an item whose work is not done yet asks to be tried again later.
// An item already waiting is not queued twice. What is still waiting when the queue ends (the
// process ends) is dropped: the store's sweeps find it again.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelk::store {

class BackgroundQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Does the work of `item`; returns when to try it again, or nullopt when it is done.
  using Work = std::function<std::optional<Clock::time_point>(const std::string& item)>;

  explicit BackgroundQueue(Work work) : work_(std::move(work)) {}
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues `item`, to be worked on at `due` or later (the thread starts with the first item).
  void schedule(std::string item, Clock::time_point due);

 private:
  struct Pending {
    Clock::time_point due;
    std::string item;
  };
  void run();

  Work work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace pelk::store
