#include "store/object_collector.h"

#include "store/background_queue.h"
#include "store/package_lock.h"
#include "store/version_history.h"

#include <chrono>

namespace pelk::store {
namespace {

// How often a collection waiting for its package's lock asks again.
constexpr std::chrono::milliseconds kLockRetry{50};

// One thread per process; a push holds the lock for seconds at most, and the collection waits.
BackgroundQueue& collector() {
  static BackgroundQueue queue(
      [](const std::string& package_directory) -> std::optional<BackgroundQueue::Clock::time_point> {
        auto held = PackageLock::try_acquire(package_directory, PackageLock::Mode::exclusive);
        if (held) {
          remove_unnamed_objects(package_directory);
          return std::nullopt;
        }
        if (held.error() != std::errc::resource_unavailable_try_again) return std::nullopt;  // the package is gone
        return BackgroundQueue::Clock::now() + kLockRetry;
      });
  return queue;
}

}  // namespace

void collect_objects_later(std::string package_directory) {
  collector().schedule(std::move(package_directory), BackgroundQueue::Clock::now());
}

}  // namespace pelk::store
