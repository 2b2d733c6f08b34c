#include "store/snapshot_reader.h"

#include "package/data_layout.h"
#include "package/model.h"
#include "package/snapshot_location.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace pelk::store {

std::expected<OpenSnapshot, std::error_code> OpenSnapshot::open(std::string_view name) {
  auto fail = [](int number) { return std::unexpected(std::error_code(number, std::system_category())); };
  if (!is_valid_package_name(name)) return fail(EINVAL);
  const std::string package_directory = package_dir(name);
  // A tree opened a moment before it was retired may be removed before it is held (a reader
  // stalled past the reader grace): then the current one, a few times at most.
  std::error_code failure;
  for (int round = 0; round < 3; ++round) {
    // During a two-step swap this is the parked previous tree, which the swap retires like any other.
    auto opened = open_current_snapshot(name, O_RDONLY);
    if (!opened) return fail(opened.error());
    // Shared with every other reader; only the removal of a retired tree asks for it exclusively.
    auto hold = TreeHold::shared(package_directory, opened->get());
    if (hold) return OpenSnapshot(std::move(*opened), std::move(*hold), snapshot_dir(name));
    failure = hold.error();
    if (failure.value() != ENOENT) break;
  }
  return std::unexpected(failure);
}

std::expected<OpenSnapshot, std::error_code> OpenSnapshot::open_tree(const std::string& path) {
  FileDescriptor tree(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  auto hold = TreeHold::shared(package_directory_of(path), tree.get());
  if (!hold) return std::unexpected(hold.error());
  return OpenSnapshot(std::move(tree), std::move(*hold), path);
}

OpenSnapshot::OpenSnapshot(FileDescriptor tree, TreeHold hold, std::string snapshot_path)
    : tree_(std::move(tree)),
      hold_(std::move(hold)),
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
