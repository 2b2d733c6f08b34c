#pragma once
// OpenSnapshot: one package's snapshot tree held open for reading, so that a pull reads one whole
// tree whatever pushes do meanwhile. A push never writes into `repo`: it exchanges it for a new
// tree and retires the old one, whose removal waits for the shared hold this object keeps on the
// tree (a lock file beside it, see tree_hold.h; it holds between hosts too). Paths below root_path() resolve inside the tree that was opened,
// even after it has been swapped out and renamed.

#include "pelk_common/files.h"
#include "store/tree_hold.h"

#include <expected>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>

namespace pelk::store {

class OpenSnapshot {
 public:
  // Opens the current snapshot directory of `name` (open_current_snapshot: `repo`, or the parked
  // previous tree in the middle of a two-step swap) and takes a shared hold on it. Fails with the
  // system's error (ENOENT when the package has no snapshot, EINVAL for an invalid name, the
  // lock file's error when it cannot be made).
  [[nodiscard]] static std::expected<OpenSnapshot, std::error_code> open(std::string_view name);

  // Opens the tree directory at `path` (a stored version's tree) and holds it as open() does;
  // is_current() then tells whether it is still at `path`. Fails with the system's error.
  [[nodiscard]] static std::expected<OpenSnapshot, std::error_code> open_tree(const std::string& path);

  // A path naming the opened tree ("/proc/self/fd/N"), valid while the object lives.
  const std::string& root_path() const { return root_path_; }

  // The opened tree's directory descriptor, for lookups beneath it; valid while the object lives.
  int tree_fd() const { return tree_.get(); }

  // True while the opened tree is still the package's `repo` (no push has replaced it).
  bool is_current() const;

  // The opened tree's device and inode: a tree that a push put in place is a new directory.
  std::pair<std::uint64_t, std::uint64_t> identity() const;

 private:
  OpenSnapshot(FileDescriptor tree, TreeHold hold, std::string snapshot_path);
  FileDescriptor tree_;
  TreeHold hold_;
  std::string snapshot_path_;
  std::string root_path_;
};

}  // namespace pelk::store
