#include "pelk_client/unpack_destination.h"

#include "archive/extract.h"
#include "pelk_client/visible_text.h"
#include "pelk_common/files.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace pelk::client {
namespace {

namespace fs = std::filesystem;

mode_t process_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t umask_for_walk = 0;

// The extraction keeps the archive's bits exactly (as a server must); a user's umask applies here.
int apply_umask(const char* path, const struct stat* status, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;
  mode_t mode = status->st_mode & 07777;
  mode_t wanted = mode & ~umask_for_walk;
  if (wanted != mode && ::chmod(path, wanted) != 0) return errno;
  return 0;
}

std::error_code bring_within_umask(const std::string& root) {
  umask_for_walk = process_umask();
  int result = ::nftw(root.c_str(), apply_umask, 32, FTW_PHYS);
  if (result == -1) return errno_code();
  if (result != 0) return errno_code(result);
  return {};
}

// The entries of `from` moved into `to`, both on one file system.
std::error_code move_children(const std::string& from, const std::string& to) {
  std::vector<std::string> names;
  {
    DirectoryHandle directory(::opendir(from.c_str()));
    if (!directory) return errno_code();
    while (struct dirent* child = ::readdir(directory.get())) {
      std::string_view name = child->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  for (const auto& name : names) {
    if (::rename((from + "/" + name).c_str(), (to + "/" + name).c_str()) != 0) return errno_code();
  }
  return {};
}

bool directory_exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::expected<void, ClientError> check_destination(const std::string& directory) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(directory, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) {
    return std::unexpected(ClientError::local_file(fmt::format("cannot use {}: {}", visible(directory), error.message())));
  }
  if (status.type() != fs::file_type::directory) {
    return std::unexpected(ClientError::local_file(fmt::format("{} exists and is not a directory", visible(directory))));
  }
  if (!fs::is_empty(directory, error) || error) {
    return std::unexpected(ClientError::local_file(fmt::format(
        "{} exists and is not empty: pull into a new or empty directory (pelk pull NAME DIR)", visible(directory))));
  }
  return {};
}

std::expected<void, ClientError> unpack_into(const std::string& archive, const std::string& directory,
                                             const std::atomic<bool>* stop, const UnpackedTreeCheck& check) {
  const bool existing = directory_exists(directory);
  std::string staging;
  if (existing) {
    staging = directory + "/.pelk-unpack-XXXXXX";
  } else {
    fs::path target = fs::absolute(directory);
    staging = (target.parent_path() / ("." + target.filename().string() + ".pelk-XXXXXX")).string();
  }
  if (::mkdtemp(staging.data()) == nullptr) {
    return std::unexpected(ClientError::local_file(
        fmt::format("cannot make a staging directory for {}: {}", visible(directory), errno_code().message())));
  }
  auto fail = [&](std::string message) -> std::expected<void, ClientError> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (stop != nullptr && stop->load()) {
      return std::unexpected(ClientError::local_file(
          fmt::format("interrupted while unpacking into {}: nothing was left there", visible(directory))));
    }
    return std::unexpected(ClientError::local_file(std::move(message)));
  };
  auto extracted = extract_tarball(archive, staging, {}, stop, /*digest_files=*/static_cast<bool>(check));
  if (!extracted) {
    return fail(fmt::format("cannot unpack the archive into {}: {}", visible(directory), extracted.error().message()));
  }
  if (check) {
    auto checked = check(staging, *extracted);
    if (!checked) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
      return std::unexpected(checked.error());
    }
  }
  if (!existing && ::chmod(staging.c_str(), 0777 & ~process_umask()) != 0) {
    return fail(fmt::format("cannot set the mode of {}: {}", visible(directory), errno_code().message()));
  }
  if (auto error = bring_within_umask(staging)) {
    return fail(fmt::format("cannot set the modes below {}: {}", visible(directory), error.message()));
  }
  if (stop != nullptr && stop->load()) return fail({});
  if (existing) {
    if (auto error = move_children(staging, directory)) {
      return fail(fmt::format("cannot move the unpacked tree into {}: {}", visible(directory), error.message()));
    }
    ::rmdir(staging.c_str());
    return {};
  }
  if (::rename(staging.c_str(), directory.c_str()) != 0) {
    return fail(fmt::format("cannot make {}: {}", visible(directory), errno_code().message()));
  }
  return {};
}

}  // namespace pelk::client
