/*
 * Callers append to a deque under one mutex and wake a lazily started worker, which runs the work
 * itself with the mutex released.
 */
#include "store/background_queue.h"

namespace pelk::store {

BackgroundQueue::~BackgroundQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Waits out an item in progress; without any schedule() there is no thread to join.
  if (worker_.joinable()) worker_.join();
}

void BackgroundQueue::schedule(std::string item, Clock::time_point due) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& waiting : pending_) {
      if (waiting.item == item) return;
    }
    pending_.push_back({due, std::move(item)});
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
}

void BackgroundQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // Only the front is checked: if it is due in 10 s, an item behind it due now waits too.
    if (Clock::now() < pending_.front().due) {
      changed_.wait_until(lock, pending_.front().due);
      continue;
    }
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    std::optional<Clock::time_point> again = work_(next.item);
    lock.lock();
    if (again) pending_.push_back({*again, std::move(next.item)});
  }
}

}  // namespace pelk::store
