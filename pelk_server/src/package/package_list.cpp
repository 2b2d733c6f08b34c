#include "package/package_list.h"

#include "package/model.h"
#include "pelk_common/files.h"
#include "pelk_common/log.h"
#include "package/snapshot_location.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace pelk {
namespace {

// Pelk.toml of the package `name` read through open_current_snapshot; the error as
// read_text_file gives it.
std::expected<std::string, std::string> read_current_config(std::string_view name) {
  auto snapshot = open_current_snapshot(name, O_RDONLY);
  if (!snapshot) return std::unexpected(os_error_text(snapshot.error()));
  return read_text_file_at(snapshot->get(), "Pelk.toml");
}

}  // namespace

std::expected<void, ApiError> visit_listed_packages(const ListedPackageVisitor& visit) {
  auto& log = logger(LogTarget::server);
  const std::string repos = repos_dir();
  DirectoryHandle listing(::opendir(repos.c_str()));
  if (!listing) {
    log.warn("failed to read repos directory: {}", os_error_text(errno));
    return std::unexpected(ApiError::internal());
  }

  const int repos_fd = ::dirfd(listing.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        log.warn("failed to read entry: {}", os_error_text(errno));
        return std::unexpected(ApiError::internal());
      }
      return {};
    }
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;

    // Opened relative to the listed directory, so each package costs one lookup in it.
    const std::string config_path = join_path(join_path(entry_name, "repo"), "Pelk.toml");
    auto text = read_text_file_at(repos_fd, config_path.c_str());
    if (!text) {
      // A push that swaps in two steps leaves no `repo` for a moment: read again wherever the
      // current snapshot is, before the failure counts.
      text = read_current_config(entry_name);
      if (!text) {
        struct stat status {};
        if (::fstatat(repos_fd, config_path.c_str(), &status, 0) != 0) continue;
        log.warn("failed to read config file: {}", escape_controls(text.error()));
        return std::unexpected(ApiError::internal());
      }
    }
    auto config = parse_pelk_config(*text);
    if (!config) {
      log.warn("failed to parse config file: {}", escape_controls(config.error()));
      return std::unexpected(ApiError::internal());
    }
    visit(entry_name, *config);
  }
}

}  // namespace pelk
