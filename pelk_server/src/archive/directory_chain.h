#pragma once
// The directories below an extraction's destination, walked the way the system would but with the
// destination as the top, and kept open from one member to the next. Every directory is opened
// without following links, from the destination's descriptor or from a directory opened that way;
// a symbolic link met on the way is read and its target walked in turn, never out of the top.
// Consecutive members reuse the prefix their paths share: a member in the same directory costs no
// system call, one in another directory one or two, however deep (the kernel walks only the
// components that differ in one call), and each link on the way one more.

#include "pelk_common/files.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelk {

class DirectoryChain {
 public:
  // `root_fd` is the destination's descriptor; it must outlive the chain.
  explicit DirectoryChain(int root_fd) : root_fd_(root_fd) {}

  // The directory `path` (relative, "" for the top) leads to, made where missing (mode 0777 less
  // the umask), as a descriptor valid until the next call or forget(). Fails with unsafe_member
  // when the way leaves the top (an absolute link target, ".." above it), ELOOP after more than 40
  // links, ENOTDIR when a non-directory is in the way.
  [[nodiscard]] std::expected<int, std::error_code> open_directory(std::string_view path);

  // Where `path` leads, as a normal path below the top ("" for the top itself), making nothing:
  // links are followed (the last component's too with `follow_last`), components that do not
  // exist or are not directories are kept as they are. The same errors as open_directory().
  [[nodiscard]] std::expected<std::string, std::error_code> resolve(std::string_view path, bool follow_last);

  // The directory open_directory() returned last, as a normal path below the top.
  std::string path() const;

  // Drops every descriptor and what is known about the tree, after something else changed it.
  void forget() {
    levels_.clear();
    fork_depth_ = 0;
  }

 private:
  // One directory of the chain. Its descriptor is kept only where it pays: the deepest level and
  // the last level where two walks parted (the next will likely part there too).
  struct Level {
    std::string name;
    FileDescriptor fd;
  };
  enum class Goal { open_directory, resolve_following_last, resolve_keeping_last };

  // Walks `path`, leaving where it leads in `names`; for open_directory the chain ends there.
  std::expected<void, std::error_code> walk(std::string_view path, Goal goal, std::vector<std::string>& names);
  // Opens the plain directories `names[0, count)`, moving the chain there. Where that fails the
  // chain keeps the part that opened, so levels_.size() tells where the walk stopped.
  std::expected<void, std::error_code> open_names(const std::vector<std::string>& names, std::size_t count,
                                                  bool create);
  std::expected<void, std::error_code> descend(std::size_t from, std::size_t to, const std::vector<std::string>& names,
                                               bool create);
  std::expected<FileDescriptor, std::error_code> open_in_one_call(const std::vector<std::string>& names,
                                                                 std::size_t first, std::size_t last);
  std::expected<std::string, std::error_code> read_link(std::size_t depth, const std::string& name) const;
  int fd_at(std::size_t depth) const { return depth == 0 ? root_fd_ : levels_[depth - 1].fd.get(); }
  std::size_t deepest_open_level(std::size_t at_most) const;

  int root_fd_;
  std::vector<Level> levels_;      // levels_[i] is the directory at depth i + 1
  std::size_t fork_depth_ = 0;     // the level whose descriptor is kept besides the deepest
  bool single_call_works_ = true;  // false once the kernel lacks openat2
};

}  // namespace pelk
