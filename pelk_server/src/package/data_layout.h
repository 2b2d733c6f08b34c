#pragma once
// Where the store's state lives: plain files below the data directory.
//   DATA/repos/NAME                  the package directory (made by create_repo)
//   DATA/repos/NAME/Package.toml     build metadata, written by another program, only read here
//   DATA/repos/NAME/repo             the snapshot directory, Pelk.toml at its top
//   DATA/repos/NAME/upload.tar.gz    the archive of a push in progress
// Paths are joined with "/" onto the data directory as configured, never made canonical.

#include <string>
#include <string_view>

namespace pelk {

// The root of all state: the environment variable "$DATA_DIR" (the dollar sign is part of the
// name), or "./data" when it is unset or not valid UTF-8. Computed once, on first use, by any thread.
const std::string& data_dir();

// Appends `component` to `base` with one "/" between them (none added when `base` ends in "/",
// and none when `base` is empty). The one place where store paths are formed.
std::string join_path(std::string_view base, std::string_view component);

// A package name is exactly one path component: non-empty, not "." or "..", no "/" and no NUL.
// A package being created must also pass check_new_package_name (new_package_name.h).
bool is_valid_package_name(std::string_view name);

// True when `name` is valid and DATA/repos/NAME is a directory: the package exists, whether or
// not it loads.
bool package_exists(std::string_view name);

inline constexpr std::string_view kConfigFileName = "Pelk.toml";  // at the top of a snapshot
inline constexpr std::string_view kMetaFileName = "Package.toml";  // in the package directory

std::string repos_dir();                          // DATA/repos
std::string package_dir(std::string_view name);   // DATA/repos/NAME (name must be valid)
std::string snapshot_dir(std::string_view name);  // DATA/repos/NAME/repo
std::string upload_path(std::string_view name);   // DATA/repos/NAME/upload.tar.gz
std::string meta_path(std::string_view name);     // DATA/repos/NAME/Package.toml

}  // namespace pelk
