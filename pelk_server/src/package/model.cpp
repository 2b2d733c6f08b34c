#include "package/model.h"

#include "pelk_common/files.h"
#include "package/snapshot_location.h"

#include "pelk_common/utf8.h"
#include "pelk_common/log.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace pelk {
namespace {

std::atomic<std::uint64_t> config_size_limit_bytes{kDefaultConfigSizeLimit};

// Logs a failed load with `message` and `cause`; the error carries `what` and the cause as its reason.
ApiError load_failure(std::string_view message, std::string_view cause, std::string_view what) {
  logger(LogTarget::model).warn("{}{}", message, escape_controls(cause));
  return ApiError::internal().because(fmt::format("{}: {}", what, cause));
}

std::expected<std::string, std::string> checked_text(std::expected<std::string, std::error_code> content) {
  if (!content) return std::unexpected(os_error_text(content.error().value()));
  if (!is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

// The snapshot directory opened for reading Pelk.toml and listing. A directory that may be searched
// but not read is still opened (as a path only), so that Pelk.toml and Package.toml are read and
// reported on first, as for any other package, and the listing fails afterwards.
struct SnapshotDirectory {
  FileDescriptor fd;
  int listing_error = 0;  // why the directory cannot be listed (or opened at all), 0 when it can
};

SnapshotDirectory open_snapshot(std::string_view name) {
  SnapshotDirectory directory;
  auto opened = open_current_snapshot(name, O_RDONLY);
  if (opened) {
    directory.fd = std::move(*opened);
    return directory;
  }
  directory.listing_error = opened.error();
  if (directory.listing_error == EACCES) {
    if (auto path_only = open_current_snapshot(name, O_PATH)) directory.fd = std::move(*path_only);
  }
  return directory;
}

struct ListingFailure {
  const char* message;
  int error_number;
};

// The top-level entries of the open snapshot directory, in the order the system lists them, each
// stat'ed with links followed; with `checked`, only the entries the listing cannot type are
// stat'ed and none is kept.
std::expected<std::vector<FileEntry>, ListingFailure> list_snapshot(int directory_fd, const std::string& snapshot,
                                                                    SnapshotEntries entries) {
  std::vector<FileEntry> files;
  alignas(8) char buffer[32768];
  for (;;) {
    ssize_t got = ::getdents64(directory_fd, buffer, sizeof buffer);
    if (got < 0) return std::unexpected(ListingFailure{"unable to read file entry for repo, ", errno});
    if (got == 0) return files;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      std::string_view raw_name = entry->d_name;
      if (raw_name == "." || raw_name == "..") continue;
      if (entries == SnapshotEntries::checked && (entry->d_type == DT_REG || entry->d_type == DT_DIR)) continue;
      struct stat status {};
      if (::fstatat(directory_fd, entry->d_name, &status, 0) != 0) {
        return std::unexpected(ListingFailure{"unable to read file metadata for repo, ", errno});
      }
      if (entries == SnapshotEntries::checked) continue;
      FileEntry file;
      file.name = to_utf8_lossy(raw_name);
      file.path = to_utf8_lossy(join_path(snapshot, raw_name));
      file.is_dir = S_ISDIR(status.st_mode);
      file.size = static_cast<std::uint64_t>(status.st_size);
      file.extension = file_extension(file.name);
      files.push_back(std::move(file));
    }
  }
}

boost::json::value optional_json(const std::optional<std::string>& value, const boost::json::storage_ptr& storage) {
  if (value) return boost::json::value(*value, storage);
  return boost::json::value(nullptr, storage);
}

}  // namespace

void set_config_size_limit(std::uint64_t bytes) { config_size_limit_bytes.store(bytes, std::memory_order_relaxed); }

std::uint64_t config_size_limit() { return config_size_limit_bytes.load(std::memory_order_relaxed); }

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  return checked_text(read_whole_file(path, config_size_limit()));
}

std::expected<std::string, std::string> read_text_file_at(int directory_fd, const char* name) {
  return checked_text(read_whole_file_at(directory_fd, name, config_size_limit()));
}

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

std::expected<Package, ApiError> load_package(std::string_view name, SnapshotEntries entries) {
  if (!is_valid_package_name(name)) return std::unexpected(ApiError::internal().because("invalid package name"));
  const std::string snapshot = snapshot_dir(name);

  // The snapshot directory is opened once; Pelk.toml is read and the listing taken through it.
  SnapshotDirectory directory = open_snapshot(name);
  if (!directory.fd.valid()) {
    return std::unexpected(load_failure("unable to read config for repo, ", os_error_text(directory.listing_error),
                                        "the snapshot cannot be opened"));
  }

  auto config_text = read_text_file_at(directory.fd.get(), kConfigFileName.data());
  if (!config_text) {
    return std::unexpected(load_failure("unable to read config for repo, ", config_text.error(),
                                        "Pelk.toml cannot be read"));
  }
  auto config = parse_pelk_config(*config_text);
  if (!config) {
    return std::unexpected(load_failure("Invalid config file for repo! ", config.error(), "Pelk.toml is not valid"));
  }

  auto meta_text = read_text_file(meta_path(name));
  if (!meta_text) {
    return std::unexpected(load_failure("unable to read config for repo, ", meta_text.error(),
                                        "Package.toml cannot be read"));
  }
  auto meta = parse_package_meta(*meta_text);
  if (!meta) {
    return std::unexpected(load_failure("Invalid meta file for repo! ", meta.error(), "Package.toml is not valid"));
  }

  if (directory.listing_error != 0) {
    return std::unexpected(load_failure("unable to read files for repo, ", os_error_text(directory.listing_error),
                                        "the snapshot cannot be listed"));
  }
  auto files = list_snapshot(directory.fd.get(), snapshot, entries);
  if (!files) {
    return std::unexpected(load_failure(files.error().message, os_error_text(files.error().error_number),
                                        "an entry of the snapshot cannot be read"));
  }
  return Package{std::move(*config), std::move(*meta), std::move(*files)};
}

boost::json::value to_json(const PackageMeta& meta, boost::json::storage_ptr storage) {
  boost::json::object object(storage);
  object["id"] = meta.id;
  object["latest_build_date"] = optional_json(meta.latest_build_date, storage);
  object["latest_build_status"] = optional_json(meta.latest_build_status, storage);
  object["latest_build_id"] = optional_json(meta.latest_build_id, storage);
  return object;
}

boost::json::value to_context(const Package& package, boost::json::storage_ptr storage) {
  boost::json::array files(storage);
  files.reserve(package.files.size());
  for (const FileEntry& file : package.files) {
    boost::json::object entry(storage);
    entry["name"] = file.name;
    entry["path"] = file.path;
    entry["is_dir"] = file.is_dir;
    entry["size"] = file.size;
    entry["extension"] = file.extension;
    files.push_back(std::move(entry));
  }
  boost::json::object context(storage);
  context["config"] = to_json(package.config, storage);
  context["meta"] = to_json(package.meta, storage);
  context["files"] = std::move(files);
  return context;
}

}  // namespace pelk
