#include "store/snapshot_check.h"

#include "package/model.h"
#include "pelk_common/config.h"
#include "pelk_common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace pelk::store {

std::expected<void, std::string> check_staged_snapshot(const std::string& staging,
                                                       const std::vector<std::string>& links) {
  FileDescriptor directory(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return std::unexpected("unable to open the snapshot, " + os_error_text(errno));
  auto text = read_text_file_at(directory.get(), "Pelk.toml");
  if (!text) return std::unexpected("unable to read Pelk.toml, " + text.error());
  auto config = parse_pelk_config(*text);
  if (!config) return std::unexpected("invalid Pelk.toml, " + config.error());

  // The same rule as a load's listing: each top-level entry is stat'ed with links followed.
  DirectoryHandle listing(::fdopendir(::dup(directory.get())));
  if (!listing) return std::unexpected("unable to list the snapshot, " + os_error_text(errno));
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected("unable to list the snapshot, " + os_error_text(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(directory.get(), entry->d_name, &status, 0) != 0) {
      return std::unexpected("unreadable entry " + std::string(name) + ", " + os_error_text(errno));
    }
  }
  for (const auto& link : links) {
    struct stat status {};
    if (::fstatat(directory.get(), link.c_str(), &status, 0) != 0) {
      return std::unexpected("symbolic link " + link + " does not resolve, " + os_error_text(errno));
    }
  }
  return {};
}

}  // namespace pelk::store
