#include "pelk_client/client_settings.h"

#include "pelk_common/files.h"
#include "pelk_common/toml_document.h"
#include "pelk_client/visible_text.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <cstdlib>

namespace pelk::client {
namespace {

constexpr std::size_t kConfigNesting = 16;
constexpr std::uint64_t kConfigSizeLimit = 1 << 20;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct FileLayer {
  std::optional<std::string> url;
  std::optional<std::string> token;  // for the file's url (or the default server)
  std::map<std::string, std::string> tokens;  // by origin
  std::vector<std::string> warnings;
};

std::expected<std::optional<std::string>, ClientError> string_key(const toml::table& table, const char* key,
                                                                  const std::string& where) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto* value = node->as_string();
  if (value == nullptr) return std::unexpected(ClientError::local_file(where + ": `" + key + "` must be a string"));
  if (value->get().empty()) return std::nullopt;
  return value->get();
}

std::expected<FileLayer, ClientError> read_config_file(const std::string& path) {
  auto text = read_whole_file(path, kConfigSizeLimit);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return FileLayer{};
    return std::unexpected(ClientError::local_file("cannot read " + path + ": " + text.error().message()));
  }
  auto document = parse_toml_document(*text, kConfigNesting);
  if (!document) {
    return std::unexpected(ClientError::local_file(path + ":" + std::to_string(document.error().line) + ": " +
                                                   document.error().description));
  }
  FileLayer layer;
  auto url = string_key(*document, "url", path);
  if (!url) return std::unexpected(url.error());
  layer.url = std::move(*url);
  auto token = string_key(*document, "token", path);
  if (!token) return std::unexpected(token.error());
  layer.token = std::move(*token);
  for (const auto& [key, node] : *document) {
    std::string name(key.str());
    if (name == "url" || name == "token") continue;
    if (name != "servers") {
      layer.warnings.push_back(fmt::format("unknown key `{}` in {} (ignored)", visible(name), path));
      continue;
    }
    const toml::table* servers = node.as_table();
    if (servers == nullptr) return std::unexpected(ClientError::local_file(path + ": `servers` must be a table"));
    for (const auto& [server_key, server_node] : *servers) {
      std::string server(server_key.str());
      std::string where = fmt::format("{}: [servers.\"{}\"]", path, visible(server));
      auto origin = url_origin(server);
      const toml::table* entry = server_node.as_table();
      if (!origin || entry == nullptr) {
        return std::unexpected(ClientError::local_file(where + " must be a table named by an http:// or https:// URL"));
      }
      auto server_token = string_key(*entry, "token", where);
      if (!server_token) return std::unexpected(server_token.error());
      if (*server_token) layer.tokens[*origin] = **server_token;
      for (const auto& [entry_key, entry_node] : *entry) {
        if (entry_key.str() != "token") {
          layer.warnings.push_back(fmt::format("unknown key `{}` in {} (ignored)", visible(entry_key.str()), where));
        }
      }
    }
  }
  return layer;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  std::string lowered;
  for (char c : url) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = lowered;
  std::string scheme;
  if (rest.starts_with("http://")) {
    scheme = "http";
  } else if (rest.starts_with("https://")) {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  // A port after the host (after the "]" of an IPv6 address); else the scheme's own.
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  std::string host(authority);
  std::string port = scheme == "http" ? "80" : "443";
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = std::string(authority.substr(0, colon));
    if (colon + 1 < authority.size()) port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  return scheme + "://" + host + ":" + port;
}

std::optional<std::string> config_file_path(const char* xdg_config_home, const char* home) {
  // The XDG rule: a relative value is invalid and is ignored.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/pelk/config.toml";
  }
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/pelk/config.toml";
  return std::nullopt;
}

SettingsSources sources_from_environment(std::optional<std::string> url_flag, std::optional<std::string> token_flag) {
  SettingsSources sources;
  sources.url_flag = std::move(url_flag);
  sources.token_flag = std::move(token_flag);
  sources.url_variable = variable("PELK_URL");
  sources.token_variable = variable("PELK_TOKEN");
  sources.config_file = config_file_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  return sources;
}

std::expected<ClientSettings, ClientError> resolve_settings(const SettingsSources& sources) {
  FileLayer file;
  if (sources.config_file) {
    auto read = read_config_file(*sources.config_file);
    if (!read) return std::unexpected(read.error());
    file = std::move(*read);
  }
  auto first_of = [](std::initializer_list<const std::optional<std::string>*> layers) -> std::optional<std::string> {
    for (const auto* layer : layers) {
      if (*layer) return **layer;
    }
    return std::nullopt;
  };
  ClientSettings settings;
  settings.url = first_of({&sources.url_flag, &sources.url_variable, &file.url}).value_or(kDefaultServerUrl);
  while (!settings.url.empty() && settings.url.back() == '/') settings.url.pop_back();
  auto origin = url_origin(settings.url);
  if (!origin) {
    return std::unexpected(ClientError::usage("the server URL must start with http:// or https://: " + settings.url));
  }
  settings.warnings = std::move(file.warnings);
  if (auto given = first_of({&sources.token_flag, &sources.token_variable})) {
    settings.token = *given;  // given for this run: meant for the server of this run
    return settings;
  }
  // The file's tokens go only to the server they were written for.
  if (auto found = file.tokens.find(*origin); found != file.tokens.end()) {
    settings.token = found->second;
  } else if (file.token && url_origin(file.url.value_or(kDefaultServerUrl)) == origin) {
    settings.token = *file.token;
  }
  return settings;
}

}  // namespace pelk::client
