#include "store/staging_directory.h"

#include "package/model.h"
#include "pelk_common/files.h"
#include "store/private_names.h"
#include "store/remove_tree.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace pelk::store {

std::expected<StagingDirectory, std::error_code> StagingDirectory::create(const std::string& package_directory) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = join_path(package_directory, random_name(kStagingPrefix));
    if (::mkdir(path.c_str(), 0777) == 0) return StagingDirectory(std::move(path));
    if (errno != EEXIST) return std::unexpected(errno_code());
  }
  return std::unexpected(errno_code(EEXIST));
}

StagingDirectory::StagingDirectory(StagingDirectory&& other) noexcept
    : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

StagingDirectory::~StagingDirectory() {
  if (owned_) remove_tree(path_);
}

}  // namespace pelk::store
