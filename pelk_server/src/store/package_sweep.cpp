#include "store/package_sweep.h"

#include "package/model.h"
#include "pelk_common/files.h"
#include "store/lock_file.h"
#include "store/package_lock.h"
#include "store/private_names.h"
#include "store/remove_tree.h"
#include "store/retired_trees.h"
#include "store/tree_hold.h"
#include "store/version_history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace pelk::store {
namespace {

struct NamedEntry {
  std::string name;
  struct timespec changed {};
};

// The entries of `directory` whose names begin with `prefix`, oldest status change first.
std::vector<NamedEntry> entries_with_prefix(const std::string& directory, std::string_view prefix) {
  std::vector<NamedEntry> found;
  DirectoryHandle listing(::opendir(directory.c_str()));
  if (!listing) return found;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    NamedEntry named{std::string(name), {}};
    struct stat status {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      named.changed = status.st_ctim;
    }
    found.push_back(std::move(named));
  }
  std::sort(found.begin(), found.end(), [](const NamedEntry& left, const NamedEntry& right) {
    return std::pair(left.changed.tv_sec, left.changed.tv_nsec) < std::pair(right.changed.tv_sec, right.changed.tv_nsec);
  });
  return found;
}

// A working file (an upload, an archive for the pull cache) whose writer is gone: nobody holds its
// flock. Opened for writing, as an exclusive lock needs where locks are byte ranges underneath.
bool nobody_writes(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return false;
  return try_flock(file.get(), LOCK_EX) == 0;
}

}  // namespace

void sweep_package_directory(const std::string& package_directory) {
  const std::string snapshot = join_path(package_directory, "repo");
  std::vector<NamedEntry> parked = entries_with_prefix(package_directory, kParkedPrefix);
  struct stat status {};
  if (!parked.empty() && ::lstat(snapshot.c_str(), &status) != 0 && errno == ENOENT) {
    if (::rename(join_path(package_directory, parked.back().name).c_str(), snapshot.c_str()) == 0) parked.pop_back();
  }
  // A parked tree that is a stored version's goes back to that version's slot.
  sweep_versions(package_directory);
  for (const auto& tree : entries_with_prefix(package_directory, kParkedPrefix)) {
    remove_tree(join_path(package_directory, tree.name));
  }
  for (const auto& tree : entries_with_prefix(package_directory, kStagingPrefix)) {
    remove_tree(join_path(package_directory, tree.name));
  }
  for (const auto& upload : entries_with_prefix(package_directory, kUploadTempPrefix)) {
    std::string path = join_path(package_directory, upload.name);
    if (nobody_writes(path)) ::unlink(path.c_str());
  }
  // Cached archives a crash left under a private name, but not one a pull is writing (on a file
  // system without unnamed files it is written under that name, flock'ed).
  for (const auto& named : entries_with_prefix(package_directory, fmt::format("{}tmp-", kPullCachePrefix))) {
    std::string path = join_path(package_directory, named.name);
    if (nobody_writes(path)) ::unlink(path.c_str());
  }
  for (const auto& tree : entries_with_prefix(package_directory, kOldTreePrefix)) {
    std::string path = join_path(package_directory, tree.name);
    if (!remove_retired_tree_if_free(path)) remove_when_free(std::move(path));
  }
  sweep_tree_locks(package_directory);
}

void sweep_all_packages() {
  DirectoryHandle listing(::opendir(repos_dir().c_str()));
  if (!listing) return;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!is_valid_package_name(name)) continue;
    std::string directory = package_dir(name);
    auto lock = PackageLock::try_acquire(directory, PackageLock::Mode::exclusive);
    if (lock) sweep_package_directory(directory);
  }
}

}  // namespace pelk::store
