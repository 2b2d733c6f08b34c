#pragma once
// The launch summary of the settings: one line per setting (limits and shutdown one per member)
// for the launch log, naming where each value that is not a default came from. Outside text
// passes through escape_controls, so every line is exactly one line.

#include <string>
#include <vector>

#include "web/settings.h"

namespace pelk::web {

// E.g. "address: 127.0.0.1" or "port: 9000 (from PELK_PORT)"; the settings file appears as
// "settings file: PATH" or "settings file: none".
std::vector<std::string> describe_settings(const Settings& settings);

}  // namespace pelk::web
