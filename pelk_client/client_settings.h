#pragma once
// Where the client finds its server and its token: the --url/--token flags, then the PELK_URL and
// PELK_TOKEN variables, then the user's config.toml, then the defaults (http://127.0.0.1:8000, no
// token). An empty variable counts as unset. A token from the file belongs to one server and is
// used only for a server of the same origin (scheme, host, port):
//
//   url = "https://pkg.example.org"          # the server when no flag or variable names one
//   [servers."https://pkg.example.org"]
//   token = "..."
//
// A top-level `token` belongs to the file's own `url` (or the default server without one).

#include "pelk_client/client_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::client {

inline constexpr const char* kDefaultServerUrl = "http://127.0.0.1:8000";

struct ClientSettings {
  std::string url;    // without a trailing "/"
  std::string token;  // empty: no Authorization header
  std::vector<std::string> warnings;  // unknown keys of the config file, for standard error
};

// Each layer's values, highest precedence first; absent means the layer does not set it.
struct SettingsSources {
  std::optional<std::string> url_flag;
  std::optional<std::string> token_flag;
  std::optional<std::string> url_variable;
  std::optional<std::string> token_variable;
  std::optional<std::string> config_file;  // path of config.toml; a missing file sets nothing
};

// $XDG_CONFIG_HOME/pelk/config.toml when that variable is an absolute path, else
// $HOME/.config/pelk/config.toml; nothing when neither variable helps. Arguments may be null.
std::optional<std::string> config_file_path(const char* xdg_config_home, const char* home);

// The sources as this process sees them: the flags given, the environment, the config file path.
SettingsSources sources_from_environment(std::optional<std::string> url_flag, std::optional<std::string> token_flag);

// "scheme://host:port" of an http:// or https:// URL, lower-cased, with the scheme's default port
// made explicit; nothing for another URL.
std::optional<std::string> url_origin(std::string_view url);

// Merges the layers. A config file that exists but cannot be read, is not TOML, holds a non-string
// `url` or `token`, a `servers` entry that is no table or whose key is no http(s) URL, fails with
// local_file; a URL that is not http:// or https:// with usage. Keys the file should not have are
// named in `warnings`.
[[nodiscard]] std::expected<ClientSettings, ClientError> resolve_settings(const SettingsSources& sources);

}  // namespace pelk::client
