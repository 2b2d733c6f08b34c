#pragma once
// The review of the settings that no part of the server reads. A name within a small edit of a
// known setting is taken for its typo and is a problem that stops start-up, naming both
// ("acess_log (from pelk-server.toml): not a setting; did you mean access_log?"); any other
// unknown name is accepted, as it always was, and named in a warning at start-up.

#include "pelk_common/toml_library.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

// What the server reads: top-level setting names, and the members of the tables among them.
struct KnownSettings {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>, std::less<>> members;  // table -> member names
};

// One layer as the review sees it: its values and where each of its keys came from.
struct ReviewedLayer {
  const toml::table* values = nullptr;
  std::function<std::string(std::string_view key)> source_of;
};

struct UnknownSettingsReview {
  std::vector<std::string> problems;  // near misses: start-up stops
  std::vector<std::string> warnings;  // other unknown names: logged, then ignored
};

// Looks at every key of every layer (and every member of a known table) that `known` does not
// list. Table members are named "table.member"; each name is reported once, from the first
// layer that holds it.
UnknownSettingsReview review_unknown_settings(const std::vector<ReviewedLayer>& layers, const KnownSettings& known);

}  // namespace pelk::web
