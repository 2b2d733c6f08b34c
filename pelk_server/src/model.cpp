#include "model.h"

#include "pelk_common/files.h"

#include "pelk_common/utf8.h"
#include "web/logging.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace pelk {
namespace {

constexpr std::string_view kConfigFileName = "Pelk.toml";
constexpr std::string_view kMetaFileName = "Package.toml";
constexpr std::string_view kSnapshotDirName = "repo";
constexpr std::string_view kUploadFileName = "upload.tar.gz";


void log_load_failure(std::string_view message, std::string_view cause) {
  web::logger(web::LogTarget::model).warn("{}{}", message, web::escape_controls(cause));
}

boost::json::value optional_json(const std::optional<std::string>& value) {
  if (value) return boost::json::value(*value);
  return nullptr;
}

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

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(os_error_text(content.error().value()));
  if (!is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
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

std::string repos_dir() { return join_path(data_dir(), "repos"); }
std::string package_dir(std::string_view name) { return join_path(repos_dir(), name); }
std::string snapshot_dir(std::string_view name) { return join_path(package_dir(name), kSnapshotDirName); }
std::string upload_path(std::string_view name) { return join_path(package_dir(name), kUploadFileName); }

std::expected<PackageMeta, std::string> parse_package_meta(std::string_view text) {
  auto values = parse_toml_strings(text, {"id", "latest_build_date", "latest_build_status", "latest_build_id"});
  if (!values) return std::unexpected(std::move(values.error()));
  auto& fields = *values;
  if (!fields[0]) return std::unexpected(std::string("missing field `id`"));
  return PackageMeta{std::move(*fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
}

std::string file_extension(std::string_view file_name) {
  if (file_name == "..") return {};
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(file_name.substr(dot + 1));
}

std::expected<Package, ApiError> load_package(std::string_view name) {
  if (!is_valid_package_name(name)) return std::unexpected(ApiError::internal());
  const std::string package = package_dir(name);
  const std::string snapshot = join_path(package, kSnapshotDirName);

  auto config_text = read_text_file(join_path(snapshot, kConfigFileName));
  if (!config_text) {
    log_load_failure("unable to read config for repo, ", config_text.error());
    return std::unexpected(ApiError::internal());
  }
  auto config = parse_pelk_config(*config_text);
  if (!config) {
    log_load_failure("Invalid config file for repo! ", config.error());
    return std::unexpected(ApiError::internal());
  }

  auto meta_text = read_text_file(join_path(package, kMetaFileName));
  if (!meta_text) {
    log_load_failure("unable to read config for repo, ", meta_text.error());
    return std::unexpected(ApiError::internal());
  }
  auto meta = parse_package_meta(*meta_text);
  if (!meta) {
    log_load_failure("Invalid meta file for repo! ", meta.error());
    return std::unexpected(ApiError::internal());
  }

  DirectoryHandle listing(::opendir(snapshot.c_str()));
  if (!listing) {
    log_load_failure("unable to read files for repo, ", os_error_text(errno));
    return std::unexpected(ApiError::internal());
  }
  std::vector<FileEntry> files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        log_load_failure("unable to read file entry for repo, ", os_error_text(errno));
        return std::unexpected(ApiError::internal());
      }
      break;
    }
    std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    const std::string raw_path = join_path(snapshot, raw_name);
    struct stat status {};
    if (::stat(raw_path.c_str(), &status) != 0) {
      log_load_failure("unable to read file metadata for repo, ", os_error_text(errno));
      return std::unexpected(ApiError::internal());
    }
    FileEntry file;
    file.name = to_utf8_lossy(raw_name);
    file.path = to_utf8_lossy(raw_path);
    file.is_dir = S_ISDIR(status.st_mode);
    file.size = static_cast<std::uint64_t>(status.st_size);
    file.extension = file_extension(file.name);
    files.push_back(std::move(file));
  }
  return Package{std::move(*config), std::move(*meta), std::move(files)};
}

boost::json::value to_json(const PackageMeta& meta) {
  boost::json::object object;
  object["id"] = meta.id;
  object["latest_build_date"] = optional_json(meta.latest_build_date);
  object["latest_build_status"] = optional_json(meta.latest_build_status);
  object["latest_build_id"] = optional_json(meta.latest_build_id);
  return object;
}

boost::json::value to_context(const Package& package) {
  boost::json::array files;
  files.reserve(package.files.size());
  for (const FileEntry& file : package.files) {
    boost::json::object entry;
    entry["name"] = file.name;
    entry["path"] = file.path;
    entry["is_dir"] = file.is_dir;
    entry["size"] = file.size;
    entry["extension"] = file.extension;
    files.push_back(std::move(entry));
  }
  boost::json::object context;
  context["config"] = to_json(package.config);
  context["meta"] = to_json(package.meta);
  context["files"] = std::move(files);
  return context;
}

}  // namespace pelk
