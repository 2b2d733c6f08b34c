#include "pelk_client/client_settings.h"

#include "pelk_common/files.h"
#include "pelk_common/toml_document.h"

#include <cerrno>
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
  std::optional<std::string> token;
};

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
  for (auto [key, target] : {std::pair{"url", &layer.url}, std::pair{"token", &layer.token}}) {
    const toml::node* node = document->get(key);
    if (node == nullptr) continue;
    const auto* value = node->as_string();
    if (value == nullptr) {
      return std::unexpected(ClientError::local_file(path + ": `" + std::string(key) + "` must be a string"));
    }
    if (!value->get().empty()) *target = value->get();
  }
  return layer;
}

}  // namespace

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
  settings.token = first_of({&sources.token_flag, &sources.token_variable, &file.token}).value_or("");
  while (!settings.url.empty() && settings.url.back() == '/') settings.url.pop_back();
  if (!settings.url.starts_with("http://") && !settings.url.starts_with("https://")) {
    return std::unexpected(ClientError::usage("the server URL must start with http:// or https://: " + settings.url));
  }
  return settings;
}

}  // namespace pelk::client
