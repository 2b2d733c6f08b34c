#include "package/snapshot_location.h"

#include "package/data_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace pelk {
namespace {

// The name of the most recently parked tree in `package_directory`, if any.
std::optional<std::string> newest_parked_tree(const std::string& package_directory) {
  DirectoryHandle listing(::opendir(package_directory.c_str()));
  if (!listing) return std::nullopt;
  std::optional<std::string> newest;
  std::pair<long, long> newest_change{-1, -1};
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kParkedSnapshotPrefix)) continue;
    struct stat status {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::pair<long, long> change{status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    if (change > newest_change) {
      newest_change = change;
      newest = std::string(name);
    }
  }
  return newest;
}

}  // namespace

std::expected<FileDescriptor, int> open_current_snapshot(std::string_view name, int flags) {
  if (!is_valid_package_name(name)) return std::unexpected(EINVAL);
  flags |= O_DIRECTORY | O_CLOEXEC;
  const std::string package_directory = package_dir(name);
  const std::string snapshot = snapshot_dir(name);
  auto open_at = [&](const std::string& path) -> std::expected<FileDescriptor, int> {
    FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd.valid()) return std::unexpected(errno);
    return fd;
  };
  // Each round sees `repo` missing and then the parked tree gone: the swap finished in between
  // (and a next push may have begun). Pushes to a package are serialised and each unpacks a whole
  // archive, so three rounds are more than a reader can lose.
  for (int round = 0; round < 3; ++round) {
    auto current = open_at(snapshot);
    if (current || current.error() != ENOENT) return current;
    std::optional<std::string> parked = newest_parked_tree(package_directory);
    if (!parked) return open_at(snapshot);  // no swap under way, or it finished just now
    auto previous = open_at(join_path(package_directory, *parked));
    if (previous || previous.error() != ENOENT) return previous;
  }
  return std::unexpected(ENOENT);
}

}  // namespace pelk
