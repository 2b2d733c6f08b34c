#pragma once
// Member paths of an archive as text: splitting and joining "/" components, the normal form a
// member path is written under, and whether a link target read as text stays inside. Walking a
// path on disk, through the links that are there, is DirectoryChain's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace pelk
