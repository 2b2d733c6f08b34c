#include "store/retired_trees.h"

#include "package/data_layout.h"
#include "package/model.h"
#include "pelk_common/files.h"
#include "store/private_names.h"
#include "store/remove_tree.h"
#include "store/tree_hold.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace pelk::store {
namespace {

using Clock = std::chrono::steady_clock;

// One thread per process that removes retired trees when they are free, in retirement order.
class DeferredRemover {
 public:
  static DeferredRemover& instance() {
    static DeferredRemover remover;
    return remover;
  }

  void schedule(std::string path) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& removal : pending_) {
        if (removal.path == path) return;
      }
      pending_.push_back({Clock::now() + kReaderGrace, std::move(path)});
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
  }

  ~DeferredRemover() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();  // what is left is swept at the next start or push
  }

 private:
  struct Removal {
    Clock::time_point due;
    std::string path;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (pending_.empty()) {
        changed_.wait(lock);
        continue;
      }
      if (Clock::now() < pending_.front().due) {
        changed_.wait_until(lock, pending_.front().due);
        continue;
      }
      Removal removal = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      if (!remove_retired_tree_if_free(removal.path) && ::access(removal.path.c_str(), F_OK) == 0) {
        removal.due = Clock::now() + kReaderGrace;  // a pull is still reading it
        lock.lock();
        pending_.push_back(std::move(removal));
        continue;
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Removal> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

// An exclusive hold on the retired tree at `path` when it may be removed now: retired at least
// kReaderGrace ago and held by no reader. A tree whose hold cannot be asked (its lock file
// cannot be made) is left alone.
std::optional<TreeHold> hold_if_free(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - status.st_ctim.tv_sec < kReaderGrace.count()) return std::nullopt;
  auto hold = TreeHold::try_exclusive(package_directory_of(path), status.st_ino);
  if (!hold) return std::nullopt;
  return std::move(*hold);
}

}  // namespace

std::expected<void, std::error_code> retire_tree(const std::string& package_directory, const std::string& tree) {
  std::string retired = join_path(package_directory, random_name(kOldTreePrefix));
  if (::rename(tree.c_str(), retired.c_str()) != 0) return std::unexpected(errno_code());
  DeferredRemover::instance().schedule(std::move(retired));
  return {};
}

void remove_when_free(std::string path) { DeferredRemover::instance().schedule(std::move(path)); }

bool retired_tree_is_free(const std::string& path) { return hold_if_free(path).has_value(); }

bool remove_retired_tree_if_free(const std::string& path) {
  auto hold = hold_if_free(path);
  if (!hold) return false;
  remove_tree(path);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) hold->unlink_and_release();
  return true;
}

}  // namespace pelk::store
