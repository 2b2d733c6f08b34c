#pragma once
// The check a staged snapshot passes before it may replace `repo`: it must load as a package's
// snapshot would (see load_package), and every symbolic link in it must resolve, since a pull
// follows links and refuses one that leads nowhere.

#include <expected>
#include <string>
#include <vector>

namespace pelk::store {

// Checks the tree at `staging`: Pelk.toml readable (within config_size_limit()), valid UTF-8 and a
// valid configuration; every top-level entry's status readable with links followed; and each of
// `links` (paths of symbolic links relative to `staging`) resolves. The error says which rule
// failed and why, for the log.
[[nodiscard]] std::expected<void, std::string> check_staged_snapshot(const std::string& staging,
                                                                    const std::vector<std::string>& links);

}  // namespace pelk::store
