#pragma once
// The package list: the package directories below DATA/repos whose snapshot has a Pelk.toml, in
// the order the system lists them (package_search.h holds the search that the list page and the
// list API share). Reads only; every failure has been logged when it returns.

#include "package/api_error.h"
#include "pelk_common/config.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// Called once per listed package with its directory name and its parsed Pelk.toml.
using ListedPackageVisitor = std::function<void(std::string_view directory_name, const PelkConfig& config)>;

// Lists DATA/repos and calls `visit` for each entry whose repo/Pelk.toml reads and parses. An
// entry whose Pelk.toml cannot even be stat'ed is not a package and is skipped. A listing that
// fails, or a Pelk.toml that exists but cannot be read or parsed, ends the walk with
// ApiError::internal() after a warning (target pelk_server); entries before it were visited.
[[nodiscard]] std::expected<void, ApiError> visit_listed_packages(const ListedPackageVisitor& visit);

}  // namespace pelk
