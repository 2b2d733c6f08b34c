#include "store/flush_tree.h"

#include "pelk_common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace pelk::store {
namespace {

// Fsyncs wait on the disk or the network, not the CPU: many at once let the file system batch
// them (one journal commit, many round trips at once). At most 64 threads.
constexpr unsigned kFlushThreads = 64;

struct FlushList {
  std::vector<std::string> paths;  // relative to the tree; "." is the tree
  bool unreadable = false;         // a directory that could not be listed
};

// Lists the tree below `directory` (a path relative to `root`), files and directories alike.
std::error_code list_for_flush(int root, const std::string& directory, FlushList& list) {
  int fd = ::openat(root, directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) {
      list.unreadable = true;
      return {};
    }
    return errno_code();
  }
  DirectoryHandle listing(::fdopendir(fd));
  if (!listing) {
    std::error_code error = errno_code();
    ::close(fd);
    return error;
  }
  list.paths.push_back(directory);
  std::vector<std::string> below;
  errno = 0;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = directory == "." ? std::string(name) : directory + "/" + std::string(name);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(root, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno_code();
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      below.push_back(std::move(path));
    } else if (type == DT_REG) {
      list.paths.push_back(std::move(path));
    }
    // A link is written with its directory: the directory's fsync flushes it.
  }
  if (errno != 0) return errno_code();
  listing = DirectoryHandle();
  for (const auto& subdirectory : below) {
    if (auto error = list_for_flush(root, subdirectory, list)) return error;
  }
  return {};
}

// True on a local file system whose syncfs writes back every dirty file and its journal.
bool syncfs_flushes_all(int fd) {
  struct statfs status {};
  if (::fstatfs(fd, &status) != 0) return false;
  switch (static_cast<unsigned long>(status.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// Fsyncs every entry of `paths` (relative to `at`), many at once: a thread for every
// `per_thread` entries; an entry that cannot be opened for its mode sets `unreadable`. The first
// error, after which the others stop.
std::error_code fsync_all(int at, const std::vector<std::string>& paths, std::atomic<bool>& unreadable,
                          std::size_t per_thread) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::error_code failed;
  auto flush_some = [&] {
    for (std::size_t index = next++; index < paths.size(); index = next++) {
      FileDescriptor entry(::openat(at, paths[index].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (!entry.valid()) {
        if (errno == EACCES) {
          unreadable = true;
          continue;
        }
      } else if (::fsync(entry.get()) == 0) {
        continue;
      }
      std::error_code error = errno_code();
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = error;
      next = paths.size();  // the others stop
      return;
    }
  };
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(kFlushThreads, (paths.size() + per_thread - 1) / per_thread));
  std::vector<std::jthread> workers;
  for (unsigned thread = 1; thread < threads; ++thread) workers.emplace_back(flush_some);
  flush_some();
  workers.clear();
  return failed;
}

}  // namespace

std::error_code flush_tree(const std::string& tree, const std::vector<std::string>& also) {
  FileDescriptor root(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return errno_code();
  if (!syncfs_flushes_all(root.get())) {
    if (auto error = fsync_tree(tree)) return error;
    return flush_directories(also);
  }
  if (::syncfs(root.get()) != 0) return errno_code();
  return {};
}

std::error_code fsync_tree(const std::string& tree) {
  FileDescriptor root(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return errno_code();
  FlushList list;
  if (auto error = list_for_flush(root.get(), ".", list)) return error;

  std::atomic<bool> unreadable{list.unreadable};
  std::error_code failed = fsync_all(root.get(), list.paths, unreadable, 16);
  if (failed) return failed;
  if (unreadable && ::syncfs(root.get()) != 0) return errno_code();
  return {};
}

std::error_code flush_directory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_code();
  if (::fsync(fd.get()) != 0) return errno_code();
  return {};
}

std::error_code flush_directories(const std::vector<std::string>& directories) {
  std::atomic<bool> unreadable{false};
  // A few entries: each its own thread, as on a network file system each is a round trip.
  if (auto error = fsync_all(AT_FDCWD, directories, unreadable, 1)) return error;
  return unreadable ? errno_code(EACCES) : std::error_code();
}

}  // namespace pelk::store
