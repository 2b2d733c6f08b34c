#include "store/retired_trees.h"

#include "package/data_layout.h"
#include "package/model.h"
#include "pelk_common/files.h"
#include "store/background_queue.h"
#include "store/private_names.h"
#include "store/remove_tree.h"
#include "store/tree_hold.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace pelk::store {
namespace {

using Clock = BackgroundQueue::Clock;

// One thread per process that removes retired trees when they are free, in retirement order.
BackgroundQueue& deferred_remover() {
  static BackgroundQueue remover([](const std::string& path) -> std::optional<Clock::time_point> {
    if (!remove_retired_tree_if_free(path) && ::access(path.c_str(), F_OK) == 0) {
      return Clock::now() + kReaderGrace;  // a pull is still reading it
    }
    return std::nullopt;
  });
  return remover;
}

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
  deferred_remover().schedule(std::move(retired), Clock::now() + kReaderGrace);
  return {};
}

void remove_when_free(std::string path) { deferred_remover().schedule(std::move(path), Clock::now() + kReaderGrace); }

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
