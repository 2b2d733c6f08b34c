#include "store/object_collector.h"

#include "store/package_lock.h"
#include "store/version_history.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pelk::store {
namespace {

// How often a collection waiting for its package's lock asks again.
constexpr std::chrono::milliseconds kLockRetry{50};

class ObjectCollector {
 public:
  static ObjectCollector& instance() {
    static ObjectCollector collector;
    return collector;
  }

  void schedule(std::string package_directory) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& waiting : pending_) {
        if (waiting == package_directory) return;
      }
      pending_.push_back(std::move(package_directory));
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
  }

  ~ObjectCollector() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      std::string package_directory = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      // A push holds the lock for seconds at most; the collection waits, unless the process ends.
      for (;;) {
        auto held = PackageLock::try_acquire(package_directory, PackageLock::Mode::exclusive);
        if (held) {
          remove_unnamed_objects(package_directory);
          break;
        }
        if (held.error() != std::errc::resource_unavailable_try_again) break;  // the package is gone
        std::unique_lock waiting(mutex_);
        if (changed_.wait_for(waiting, kLockRetry, [this] { return stopping_; })) break;
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

void collect_objects_later(std::string package_directory) {
  ObjectCollector::instance().schedule(std::move(package_directory));
}

}  // namespace pelk::store
