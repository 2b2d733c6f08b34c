#include "store/snapshot_reader.h"

#include "package/model.h"
#include "package/snapshot_location.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace pelk::store {

std::expected<OpenSnapshot, std::error_code> OpenSnapshot::open(std::string_view name) {
  auto fail = [](int number) { return std::unexpected(std::error_code(number, std::system_category())); };
  if (!is_valid_package_name(name)) return fail(EINVAL);
  // During a two-step swap this is the parked previous tree, which the swap retires like any other.
  auto opened = open_current_snapshot(name, O_RDONLY);
  if (!opened) return fail(opened.error());
  return hold_tree(std::move(*opened), snapshot_dir(name));
}

std::expected<OpenSnapshot, std::error_code> OpenSnapshot::open_tree(const std::string& path) {
  FileDescriptor tree(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  return hold_tree(std::move(tree), path);
}

std::expected<OpenSnapshot, std::error_code> OpenSnapshot::hold_tree(FileDescriptor tree, std::string path) {
  // Shared with every other reader; only the removal of a retired tree asks for it exclusively.
  while (::flock(tree.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return OpenSnapshot(std::move(tree), std::move(path));
}

OpenSnapshot::OpenSnapshot(FileDescriptor tree, std::string snapshot_path)
    : tree_(std::move(tree)),
      snapshot_path_(std::move(snapshot_path)),
      root_path_(fmt::format("/proc/self/fd/{}", tree_.get())) {}

std::pair<std::uint64_t, std::uint64_t> OpenSnapshot::identity() const {
  struct stat status {};
  if (::fstat(tree_.get(), &status) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool OpenSnapshot::is_current() const {
  struct stat opened {}, current {};
  if (::fstat(tree_.get(), &opened) != 0 || ::stat(snapshot_path_.c_str(), &current) != 0) return false;
  return opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

}  // namespace pelk::store
