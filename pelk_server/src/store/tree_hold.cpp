#include "store/tree_hold.h"

#include "package/data_layout.h"
#include "store/lock_file.h"
#include "store/private_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace pelk::store {
namespace {

// True while `file` is still the one named `path`: a sweep may have unlinked it before it was locked.
bool lock_file_is_linked(int file, const std::string& path) {
  struct stat opened {}, named {};
  if (::fstat(file, &opened) != 0 || opened.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The tree's lock file opened for reading, for a file system that cannot be written.
std::expected<FileDescriptor, std::error_code> open_lock_file_to_read(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::unexpected(errno_code());
  return file;
}

// A file system that cannot take a new lock file: read-only, not ours to write, or out of room
// (out of inodes, since an empty file needs no blocks). Pulls and pages still read there.
bool cannot_make_lock_files(int error) { return error == EROFS || error == EACCES || error == ENOSPC || error == EDQUOT; }

}  // namespace

std::string tree_lock_path(const std::string& package_directory, std::uint64_t inode) {
  return join_path(package_directory, fmt::format("{}{:016x}", kTreeLockPrefix, inode));
}

std::expected<TreeHold, std::error_code> TreeHold::shared(const std::string& package_directory, int tree_fd) {
  struct stat tree {};
  if (::fstat(tree_fd, &tree) != 0) return std::unexpected(errno_code());
  const std::string path = tree_lock_path(package_directory, tree.st_ino);
  // A few rounds: each lost one means a sweep unlinked the file between its open and its lock.
  for (int round = 0; round < 8; ++round) {
    auto file = open_lock_file(path);
    if (!file && cannot_make_lock_files(file.error().value())) {
      file = open_lock_file_to_read(path);
      if (!file && file.error().value() == ENOENT) return TreeHold(FileDescriptor(), path);
    }
    if (!file) return std::unexpected(file.error());
    if (int failure = wait_flock(file->get(), LOCK_SH); failure != 0) return std::unexpected(errno_code(failure));
    if (lock_file_is_linked(file->get(), path)) return TreeHold(std::move(*file), path);
    // Unlinked under us: by the removal of the tree (it is gone), or by a sweep (open it again).
    if (::fstat(tree_fd, &tree) != 0 || tree.st_nlink == 0) return std::unexpected(errno_code(ENOENT));
  }
  return std::unexpected(errno_code(EAGAIN));
}

std::expected<TreeHold, std::error_code> TreeHold::try_exclusive(const std::string& package_directory,
                                                                 std::uint64_t inode) {
  const std::string path = tree_lock_path(package_directory, inode);
  for (int round = 0; round < 8; ++round) {
    auto file = open_lock_file(path);
    if (!file) return std::unexpected(file.error());
    int failure = try_flock(file->get(), LOCK_EX);
    if (failure == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    if (failure != 0) return std::unexpected(errno_code(failure));
    if (lock_file_is_linked(file->get(), path)) return TreeHold(std::move(*file), path);
  }
  return std::unexpected(errno_code(EAGAIN));
}

void TreeHold::unlink_and_release() {
  if (file_.valid()) ::unlink(path_.c_str());
  file_ = FileDescriptor();
}

void sweep_tree_locks(const std::string& package_directory) {
  std::set<std::uint64_t> trees;
  std::vector<std::pair<std::string, std::uint64_t>> locks;
  DirectoryHandle listing(::opendir(package_directory.c_str()));
  if (!listing) return;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kTreeLockPrefix)) {
      std::string_view digits = name.substr(kTreeLockPrefix.size());
      std::uint64_t inode = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode, 16);
      if (error == std::errc() && end == digits.data() + digits.size()) locks.emplace_back(std::string(name), inode);
      continue;
    }
    struct stat status {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
      trees.insert(status.st_ino);
    }
  }
  for (const auto& [name, inode] : locks) {
    if (trees.contains(inode)) continue;
    if (auto hold = TreeHold::try_exclusive(package_directory, inode)) hold->unlink_and_release();
  }
}

std::string package_directory_of(const std::string& path) {
  const std::string repos = repos_dir() + "/";
  if (path.starts_with(repos)) {
    std::size_t end = path.find('/', repos.size());
    if (end != std::string::npos) return path.substr(0, end);
  }
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace pelk::store
