#pragma once
// The package model: a package's configuration (Pelk.toml), build metadata (Package.toml) and
// the top-level entries of its snapshot, loaded from the files of data_layout.h.

#include "package/api_error.h"
#include "package/data_layout.h"
#include "pelk_common/config.h"
#include "pelk_common/files.h"  // os_error_text, the error text of read_text_file

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// The largest Pelk.toml or Package.toml the store reads: the `limits.config` setting, set once at
// launch (1 MiB until then). A larger file counts as unreadable: "File too large (os error 27)".
inline constexpr std::uint64_t kDefaultConfigSizeLimit = 1 << 20;
void set_config_size_limit(std::uint64_t bytes);
std::uint64_t config_size_limit();

// A whole file as UTF-8 text, at most config_size_limit() bytes; the error is os_error_text of
// the failure, or "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path);
// The same for `name` relative to the open directory `directory_fd`.
[[nodiscard]] std::expected<std::string, std::string> read_text_file_at(int directory_fd, const char* name);

// The build metadata of Package.toml; every value is opaque text.
struct PackageMeta {
  std::string id;
  std::optional<std::string> latest_build_date;
  std::optional<std::string> latest_build_status;
  std::optional<std::string> latest_build_id;
};

// One top-level entry of a snapshot directory, with links followed.
struct FileEntry {
  std::string name;
  std::string path;  // snapshot directory path + "/" + name
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string extension;  // text after the last ".", empty when none
};

struct Package {
  PelkConfig config;
  PackageMeta meta;
  std::vector<FileEntry> files;  // in the order the system lists them
};

// Parses Package.toml text; the error is the TOML reader's description.
[[nodiscard]] std::expected<PackageMeta, std::string> parse_package_meta(std::string_view text);

// The extension of a file name: text after its last "."; empty for "x", ".x", "..", "x.".
std::string file_extension(std::string_view file_name);

// What a load keeps of the snapshot's top-level entries. Both kinds list the directory and fail on
// an entry that does not resolve (a dangling link). `checked` keeps no entries and stats only those
// whose kind the listing leaves open (links, unknown): a plain file or directory listed in a
// directory that may be searched always resolves. For callers that show no files.
enum class SnapshotEntries { listed, checked };

// Loads a package: Pelk.toml, Package.toml and the top-level listing of the snapshot. Every
// failure is ApiError::internal(), logged once (warning, target pelk_server::model) except for an
// invalid name, which fails at once without touching the disk. Its reason names the file or step
// and the cause ("Package.toml cannot be read: No such file or directory (os error 2)").
[[nodiscard]] std::expected<Package, ApiError> load_package(std::string_view name,
                                                            SnapshotEntries entries = SnapshotEntries::listed);

// JSON forms (compact, field order, absent values as null); `storage` holds their memory.
boost::json::value to_json(const PackageMeta& meta, boost::json::storage_ptr storage = {});
// Template-context form of a whole package: {config, meta, files}.
boost::json::value to_context(const Package& package, boost::json::storage_ptr storage = {});

}  // namespace pelk
