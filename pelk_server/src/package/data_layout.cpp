#include "package/data_layout.h"

#include "pelk_common/utf8.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace pelk {
namespace {

constexpr std::string_view kSnapshotDirName = "repo";
constexpr std::string_view kUploadFileName = "upload.tar.gz";

}  // namespace

const std::string& data_dir() {
  static std::once_flag once;
  static std::string directory;
  std::call_once(once, [] {
    const char* value = std::getenv("$DATA_DIR");
    directory = value != nullptr && is_valid_utf8(value) ? value : "./data";
  });
  return directory;
}

std::string join_path(std::string_view base, std::string_view component) {
  std::string joined(base);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += component;
  return joined;
}

bool is_valid_package_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool package_exists(std::string_view name) {
  if (!is_valid_package_name(name)) return false;
  struct stat status {};
  return ::stat(package_dir(name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string repos_dir() { return join_path(data_dir(), "repos"); }
std::string package_dir(std::string_view name) { return join_path(repos_dir(), name); }
std::string snapshot_dir(std::string_view name) { return join_path(package_dir(name), kSnapshotDirName); }
std::string upload_path(std::string_view name) { return join_path(package_dir(name), kUploadFileName); }
std::string meta_path(std::string_view name) { return join_path(package_dir(name), kMetaFileName); }

}  // namespace pelk
