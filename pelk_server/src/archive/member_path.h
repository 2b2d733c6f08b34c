#pragma once
// Member paths of an archive as text and on disk: splitting and joining "/" components, the
// normal form a member path is written under, and resolving a path below a root whose symbolic
// links are followed but never out of it. These are the one place that decides what is inside.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelk {

// The "/"-separated components of `path`, empty ones included ("a//b" gives "a", "", "b").
std::vector<std::string> split_components(std::string_view path);

// The first `count` of `parts` joined with "/".
std::string join_components(const std::vector<std::string>& parts, std::size_t count);

// A member path made relative: empty and "." components dropped (this also drops a leading "/").
// No value when the path holds ".." or nothing is left: such members are skipped.
std::optional<std::string> normalize_member_path(std::string_view raw);

// True when a symbolic link at `link_path` (normalized) with `target` stays inside the tree when
// read as text: relative, and its ".." never climb above the top.
bool link_target_stays_inside(const std::string& link_path, std::string_view target);

// Resolves `relative` below `root` the way the system would, following the symbolic links that
// exist there, but with `root` as the top: the result names the same place with no link among its
// existing components. A path that would leave `root` (an absolute link target, ".." above the
// top) is unsafe_member; a chain of more than 40 links is ELOOP. Missing components are kept as
// they are (they are about to be created). The last component is followed only with `follow_last`.
[[nodiscard]] std::expected<std::string, std::error_code> resolve_inside(const std::string& root,
                                                                         std::string_view relative, bool follow_last);

}  // namespace pelk
