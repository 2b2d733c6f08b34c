#pragma once
// TreeHold: a flock that marks a snapshot tree as being read (shared) or removed (exclusive).
// The lock is taken on a regular file, never on the tree's directory (see lock_file.h): the lock
// file of a tree sits in its package directory, named after the tree's inode number
// (".tree-lock-" and 16 hexadecimal digits), so it stays the tree's whatever name the tree has
// (`repo`, parked, retired) and the tree's content stays the pushed content alone.
// Lock files are unlinked only under an exclusive hold; a holder that finds its file unlinked
// after locking it opens the file again, so two holders never lock two different files of one tree.

#include "pelk_common/files.h"

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

class TreeHold {
 public:
  // Waits for a shared hold on the tree open as `tree_fd` in `package_directory`. Fails with
  // ENOENT when the tree was removed meanwhile (it is unlinked), and with the system's error when
  // the lock file cannot be made or locked. Where the lock file can be neither made nor opened for
  // writing (EROFS, EACCES, ENOSPC, EDQUOT) an existing one is locked for reading, and when there
  // is none, nothing is held: a tree on a file system that cannot be written cannot be removed
  // either, and a full one should still serve its pulls.
  [[nodiscard]] static std::expected<TreeHold, std::error_code> shared(const std::string& package_directory,
                                                                       int tree_fd);

  // An exclusive hold on the tree whose inode number is `inode` in `package_directory`, only when
  // no one holds it; else fails with std::errc::resource_unavailable_try_again, or with the
  // system's error.
  [[nodiscard]] static std::expected<TreeHold, std::error_code> try_exclusive(const std::string& package_directory,
                                                                              std::uint64_t inode);

  // Removes the lock file while the hold is exclusive, once its tree is gone; the hold ends.
  void unlink_and_release();

  TreeHold(TreeHold&&) noexcept = default;
  TreeHold& operator=(TreeHold&&) noexcept = default;

 private:
  TreeHold(FileDescriptor file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  FileDescriptor file_;  // closing it ends the hold; invalid when nothing could be held
  std::string path_;
};

// The package directory whose lock files hold the trees at or below `path` (the current tree, a
// parked or retired one, a stored version's), however deep below the package directory it lies.
std::string package_directory_of(const std::string& path);

// The lock file of the tree whose inode number is `inode`.
std::string tree_lock_path(const std::string& package_directory, std::uint64_t inode);

// Removes the lock files of `package_directory` that no one holds and whose tree is not in the
// package directory any longer (left by a process that died between removing a tree and its
// lock file). Best effort.
void sweep_tree_locks(const std::string& package_directory);

}  // namespace pelk::store
