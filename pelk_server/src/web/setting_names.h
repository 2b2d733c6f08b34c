#pragma once
// Telling a misspelt setting from a setting this server does not know: a name that lies within a
// small edit distance of a known one is taken for a typo of it ("acess_log", "auht", "prot",
// "archive_size"), so that start-up can stop and name both, rather than quietly go on without the
// setting the operator meant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

// The known name nearest to `name` when `name` is not itself known but lies within one edit of a
// known name of up to four characters, or two edits of a longer one. An edit inserts, deletes or
// replaces one character, or swaps two neighbours (settings names are exact: "Port" is one edit
// from "port"). Nullopt otherwise.
std::optional<std::string> near_miss(std::string_view name, const std::vector<std::string>& known);

}  // namespace pelk::web
