#include "web/settings.h"

#include "pelk_common/ascii.h"
#include "web/setting_checks.h"
#include "web/setting_values.h"
#include "web/unknown_settings.h"

#include "pelk_common/toml_document.h"

#include <arpa/inet.h>


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

extern char** environ;

namespace pelk::web {
namespace {

namespace fs = std::filesystem;

// Deeper settings documents and variable values are refused before the TOML reader sees them
// (see parse_toml_document). Real settings nest a handful of levels.
constexpr std::size_t kMaxNesting = 1024;

// Settings keys are looked up exactly, so keys from variable names are kept in lower case.
std::string lower(std::string_view text) {
  std::string result{text};
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::error_code(errno ? errno : EIO, std::system_category()));
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::unexpected(std::error_code(EIO, std::system_category()));
  return std::move(content).str();
}

// One layer of values: the settings file's "global", profile or "default" table, or the table
// built from the settings variables.
struct Layer {
  toml::table values;
  std::string source;                                           // the file's path
  std::map<std::string, std::string, std::less<>> key_sources;  // variables: key -> name
  fs::path base_dir;  // what relative paths in this layer are relative to

  std::string source_for(std::string_view key) const {
    if (auto it = key_sources.find(key); it != key_sources.end()) return it->second;
    return source;
  }
};

// A settings variable's value: TOML integer, float, boolean, array, table or string if it reads
// as one in full, else the raw text.
void insert_variable_value(toml::table& into, const std::string& key, const std::string& text) {
  std::expected<toml::table, TomlError> parsed = parse_toml_document("v = " + text, kMaxNesting);
  if (parsed) {
    const toml::node* node = parsed->get("v");
    if (parsed->size() == 1 && node != nullptr &&
        (node->is_integer() || node->is_floating_point() || node->is_boolean() ||
         node->is_array() || node->is_table() || node->is_string())) {
      node->visit([&](const auto& value) { into.insert(key, value); });
      return;
    }
  }
  into.insert(key, text);  // not a whole TOML value: the raw text
}

std::optional<fs::path> find_settings_file(const fs::path& working_dir, const fs::path& name) {
  std::error_code ec;
  if (name.is_absolute()) {
    if (fs::is_regular_file(name, ec)) return name;
    return std::nullopt;
  }
  fs::path directory = fs::absolute(working_dir, ec).lexically_normal();
  if (ec) directory = working_dir;
  if (directory.has_relative_path() && !directory.has_filename())
    directory = directory.parent_path();
  for (;;) {
    fs::path candidate = directory / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    fs::path parent = directory.parent_path();
    if (parent == directory || parent.empty()) return std::nullopt;
    directory = std::move(parent);
  }
}

class Assembler {
 public:
  Assembler(fs::path working_dir, const Environment& environment)
      : working_dir_(std::move(working_dir)), environment_(environment) {}

  std::expected<Settings, SettingsError> assemble() {
    settings_.temp_dir = default_temp_dir_from_environment();
    if (const std::string* profile = variable(kProfileVariable)) {
      settings_.profile = *profile;
      settings_.sources["profile"] = std::string{kProfileVariable};
    }
    build_variable_layer();
    read_settings_file();

    apply("address", [&](const toml::node& node, const Layer&) -> Check {
      const auto* text = node.as_string();
      if (text == nullptr || !is_ip_address(text->get())) {
        return reject("not an IPv4 or IPv6 address");
      }
      settings_.address = text->get();
      return {};
    });
    apply("port", [&](const toml::node& node, const Layer&) -> Check {
      std::int64_t value = 0;
      if (auto ok = integer_in(node, 0, 65535, "not a port number (0 to 65535)", value); !ok)
        return ok;
      settings_.port = static_cast<std::uint16_t>(value);
      return {};
    });
    apply("allowed_hosts", [&](const toml::node& node, const Layer&) {
      return to_allowed_hosts(node, settings_.allowed_hosts);
    });
    // Unless the operator names them, the hosts follow the listen address.
    if (!settings_.sources.contains("allowed_hosts")) {
      settings_.allowed_hosts = default_allowed_hosts(settings_.address);
    }
    apply("workers", [&](const toml::node& node, const Layer&) {
      return to_thread_count(node, settings_.workers);
    });
    apply("max_blocking", [&](const toml::node& node, const Layer&) {
      return to_thread_count(node, settings_.max_blocking);
    });
    apply("ident", [&](const toml::node& node, const Layer&) {
      return to_text_or_false(node, settings_.ident, false);
    });
    apply("ip_header", [&](const toml::node& node, const Layer&) {
      return to_text_or_false(node, settings_.ip_header, true);
    });
    apply("trusted_proxies", [&](const toml::node& node, const Layer&) {
      return to_trusted_proxies(node, settings_.trusted_proxies);
    });
    apply("temp_dir", [&](const toml::node& node, const Layer& layer) {
      return to_path(node, layer, settings_.temp_dir);
    });
    apply("keep_alive", [&](const toml::node& node, const Layer&) {
      return to_seconds(node, true, settings_.keep_alive);
    });
    apply("log_level", [&](const toml::node& node, const Layer&) -> Check {
      const auto* text = node.as_string();
      std::optional<LogLevel> level = text ? parse_log_level(text->get()) : std::nullopt;
      if (level) {
        settings_.log_level = *level;
        return {};
      }
      return reject("not a log level (critical, normal, debug or off)");
    });
    apply("log_format", [&](const toml::node& node, const Layer&) -> Check {
      const auto* text = node.as_string();
      if (text != nullptr && text->get() == "text") {
        settings_.log_format = LogFormat::text;
      } else if (text != nullptr && text->get() == "json") {
        settings_.log_format = LogFormat::json;
      } else {
        return reject("expected \"text\" or \"json\"");
      }
      return {};
    });
    apply("cli_colors", [&](const toml::node& node, const Layer&) {
      return to_bool(node, settings_.cli_colors);
    });
    apply("template_dir", [&](const toml::node& node, const Layer& layer) {
      return to_path(node, layer, settings_.template_dir);
    });
    apply("header_timeout", [&](const toml::node& node, const Layer&) {
      return to_seconds(node, false, settings_.header_timeout);
    });
    apply("pull_cache", [&](const toml::node& node, const Layer&) {
      return to_bool(node, settings_.pull_cache);
    });
    apply("pull_cache_size", [&](const toml::node& node, const Layer&) {
      return to_byte_size(node, settings_.pull_cache_size);
    });
    apply("atomic_exchange", [&](const toml::node& node, const Layer&) {
      return to_bool(node, settings_.atomic_exchange);
    });
    apply("write_timeout", [&](const toml::node& node, const Layer&) {
      return to_seconds(node, false, settings_.write_timeout);
    });
    apply("lock_timeout", [&](const toml::node& node, const Layer&) {
      return to_seconds(node, true, settings_.lock_timeout);
    });
    apply("max_connections", [&](const toml::node& node, const Layer&) {
      return to_positive_count(node, settings_.max_connections);
    });
    apply("max_connections_per_address", [&](const toml::node& node, const Layer&) {
      return to_positive_count(node, settings_.max_connections_per_address);
    });

    apply("max_uploads", [&](const toml::node& node, const Layer&) {
      return to_positive_count(node, settings_.max_uploads);
    });
    apply("min_upload_rate", [&](const toml::node& node, const Layer&) {
      return to_byte_size(node, settings_.min_upload_rate);
    });
    apply("upload_rate_grace", [&](const toml::node& node, const Layer&) {
      return to_seconds(node, false, settings_.upload_rate_grace);
    });

    apply_table("limits", [&](std::string_view member, const toml::node& node) {
      std::uint64_t bytes = 0;
      if (Check ok = to_byte_size(node, bytes); !ok) return ok;
      settings_.limits.insert_or_assign(std::string{member}, bytes);
      return Check{};
    });
    apply_table("history", [&](std::string_view member, const toml::node& node) -> Check {
      if (member == "keep") {
        std::int64_t keep = 0;
        if (Check ok = integer_in(node, 0, 1000000, "expected a count of versions (0 to 1000000; 0: no history)", keep);
            !ok) {
          return ok;
        }
        settings_.history_keep = static_cast<std::uint64_t>(keep);
        return {};
      }
      if (member == "max_age") {
        std::uint64_t seconds = 0;
        if (Check ok = to_age(node, seconds); !ok) return ok;
        settings_.history_max_age = seconds;
        return {};
      }
      return {};  // other members: a near miss stops start-up, the rest are named in a warning
    });
    apply_table("shutdown", [&](std::string_view member, const toml::node& node) -> Check {
      ShutdownSettings& shutdown = settings_.shutdown;
      if (member == "ctrlc") return to_bool(node, shutdown.ctrlc);
      if (member == "force") return to_bool(node, shutdown.force);
      if (member == "grace") return to_seconds(node, true, shutdown.grace);
      if (member == "mercy") return to_seconds(node, true, shutdown.mercy);
      if (member == "signals") return to_signals(node, shutdown);
      return {};  // unknown members are ignored
    });

    apply("metrics", [&](const toml::node& node, const Layer&) {
      return to_bool(node, settings_.metrics);
    });
    apply("compress", [&](const toml::node& node, const Layer&) {
      return to_bool(node, settings_.compress);
    });
    apply("access_log", [&](const toml::node& node, const Layer&) -> Check {
      const auto* text = node.as_string();
      std::optional<AccessLogFormat> format = text ? parse_access_log_format(text->get()) : std::nullopt;
      if (!format) return reject("expected \"off\", \"common\" or \"json\"");
      settings_.access_log = *format;
      return {};
    });
    apply("access_log_file", [&](const toml::node& node, const Layer& layer) -> Check {
      std::string path;
      if (Check ok = to_path(node, layer, path); !ok) return ok;
      settings_.access_log_file = std::move(path);
      return {};
    });
    apply_table("auth", [&](std::string_view member, const toml::node& node) -> Check {
      if (member == "read") return to_bool(node, settings_.auth.read);
      if (member == "tokens") return to_tokens(node, settings_.auth.tokens);
      return reject("unknown member of auth (known: tokens, read)");
    });

    review_unknown_keys();

    // Protected reading with no token would protect nothing while the summary says it does.
    const bool tokens_refused = std::any_of(problems_.begin(), problems_.end(), [](const std::string& problem) {
      return problem.starts_with("auth.tokens");
    });
    if (settings_.auth.read && settings_.auth.tokens.empty() && !tokens_refused) {
      problems_.push_back(fmt::format("auth.read = true (from {}): reading needs a token, but auth.tokens names none; "
                                      "add tokens (pelk-server new-token NAME) or set auth.read = false",
                                      escape_controls(settings_.source_of("auth.read"))));
    }
    if (!problems_.empty()) return std::unexpected(SettingsError{std::move(problems_)});
    return std::move(settings_);
  }

 private:
  // Every key that no apply() above asked for: a near miss of a known one stops start-up, any
  // other is named in a warning. The members of `limits` and `shutdown` are looked at too (those
  // of `auth` are checked where they are read).
  void review_unknown_keys() {
    std::vector<std::string> limit_names;
    for (const auto& [name, bytes] : default_limits()) limit_names.push_back(name);
    known_.members.emplace("limits", std::move(limit_names));
    known_.members.emplace("shutdown", std::vector<std::string>{"ctrlc", "force", "grace", "mercy", "signals"});
    known_.members.emplace("history", std::vector<std::string>{"keep", "max_age"});
    std::vector<ReviewedLayer> reviewed;
    for (const Layer& layer : layers_) {
      reviewed.push_back({&layer.values, [&layer](std::string_view key) { return layer.source_for(key); }});
    }
    UnknownSettingsReview review = review_unknown_settings(reviewed, known_);
    problems_.insert(problems_.end(), review.problems.begin(), review.problems.end());
    settings_.warnings.insert(settings_.warnings.end(), review.warnings.begin(), review.warnings.end());
  }

  const std::string* variable(std::string_view name) const {
    for (const auto& [key, value] : environment_) {
      if (key == name) return &value;
    }
    return nullptr;
  }

  std::string default_temp_dir_from_environment() const {
    const std::string* tmpdir = variable("TMPDIR");
    return tmpdir != nullptr && !tmpdir->empty() ? *tmpdir : std::string{"/tmp"};
  }

  void build_variable_layer() {
    Layer layer;
    layer.base_dir = working_dir_;
    for (const auto& [name, value] : environment_) {
      if (name.size() <= kSettingsPrefix.size() ||
          !starts_with_ignoring_case(name, kSettingsPrefix)) {
        continue;
      }
      std::string_view suffix = std::string_view{name}.substr(kSettingsPrefix.size());
      // The profile and file selectors are not settings, and PELK_URL and PELK_TOKEN are the
      // client's, often set in the same shell.
      if (equals_ignoring_case(suffix, kProfileVariable.substr(kSettingsPrefix.size())) ||
          equals_ignoring_case(suffix, kSettingsFileVariable.substr(kSettingsPrefix.size())) ||
          equals_ignoring_case(suffix, "URL") || equals_ignoring_case(suffix, "TOKEN")) {
        continue;
      }
      std::string key = lower(suffix);
      if (layer.values.contains(key)) continue;  // the first of differently cased names wins
      insert_variable_value(layer.values, key, value);
      layer.key_sources.emplace(key, name);
    }
    layers_.push_back(std::move(layer));
  }

  void read_settings_file() {
    const std::string* named = variable(kSettingsFileVariable);
    fs::path name =
        named != nullptr && !named->empty() ? fs::path{*named} : fs::path{kSettingsFileName};
    std::optional<fs::path> path = find_settings_file(working_dir_, name);
    if (!path && named != nullptr && !named->empty()) {
      // The operator named this file: going on without it would quietly drop every setting in it.
      problems_.push_back(fmt::format("{} = {}: no such settings file (looked for from {} upwards)",
                                      kSettingsFileVariable, escape_controls(*named),
                                      escape_controls(working_dir_.string())));
      return;
    }
    if (!path) return;  // no file: an empty layer
    std::string source = path->string();
    settings_.settings_file = source;

    std::expected<std::string, std::error_code> content = read_file(*path);
    if (!content) {
      problems_.push_back(fmt::format("settings file {}: cannot be read: {}",
                                      escape_controls(source), content.error().message()));
      return;
    }
    std::expected<toml::table, TomlError> parsed = parse_toml_document(*content, kMaxNesting);
    if (!parsed) {
      const TomlError& error = parsed.error();
      if (error.kind == TomlError::Kind::too_deep) {
        problems_.push_back(
            fmt::format("settings file {}: keys are nested too deeply", escape_controls(source)));
      } else {
        problems_.push_back(fmt::format("settings file {}: {} (line {}, column {})",
                                        escape_controls(source), escape_controls(error.description),
                                        error.line, error.column));
      }
      return;
    }
    const toml::table& document = *parsed;

    // Profile tables in lookup order: "global", the active profile, "default".
    fs::path base_dir = path->parent_path();
    for (auto&& [key, value] : document) {
      if (!value.is_table()) {
        settings_.warnings.push_back(fmt::format("{} (from {}) lies outside any profile table ([default], ...); it is ignored",
                                                 escape_controls(key.str()), escape_controls(source)));
      }
    }
    const bool profile_named = settings_.sources.contains("profile");
    if (profile_named && !std::any_of(document.begin(), document.end(), [&](auto&& entry) {
          return entry.second.is_table() && equals_ignoring_case(entry.first.str(), settings_.profile);
        })) {
      settings_.warnings.push_back(fmt::format("profile {} (from {}) has no table in {}; only [global] and [default] apply",
                                               escape_controls(settings_.profile), kProfileVariable,
                                               escape_controls(source)));
    }
    for (std::string_view profile :
         {std::string_view{"global"}, std::string_view{settings_.profile},
          std::string_view{"default"}}) {
      for (auto&& [key, value] : document) {
        if (value.is_table() && equals_ignoring_case(key.str(), profile)) {
          Layer layer;
          layer.values = *value.as_table();
          layer.source = source;
          layer.base_dir = base_dir;
          layers_.push_back(std::move(layer));
          break;
        }
      }
    }
  }

  void add_problem(std::string_view key, const toml::node& node, const std::string& source,
                   std::string_view reason) {
    problems_.push_back(
        fmt::format("{} = {} (from {}): {}", key, setting_value_text(node), escape_controls(source), reason));
  }

  // The value of the highest layer that has `key`, checked and stored by `store`.
  template <typename Store>
  void apply(std::string_view key, Store store) {
    known_.keys.emplace_back(key);
    for (const Layer& layer : layers_) {
      const toml::node* node = layer.values.get(key);
      if (node == nullptr) continue;
      std::string source = layer.source_for(key);
      if (Check ok = store(*node, layer); !ok) {
        add_problem(key, *node, source, ok.error());
      } else {
        settings_.sources.insert_or_assign(std::string{key}, source);
      }
      return;
    }
  }

  // A table merged member by member: each member comes from the highest layer that has it.
  template <typename Store>
  void apply_table(std::string_view key, Store store) {
    known_.keys.emplace_back(key);
    std::map<std::string, bool, std::less<>> decided;
    for (const Layer& layer : layers_) {
      const toml::node* node = layer.values.get(key);
      if (node == nullptr) continue;
      std::string source = layer.source_for(key);
      const toml::table* table = node->as_table();
      if (table == nullptr) {
        add_problem(key, *node, source, "expected a table");
        continue;
      }
      for (auto&& [member, value] : *table) {
        if (!decided.emplace(std::string{member.str()}, true).second) continue;
        std::string qualified = fmt::format("{}.{}", key, member.str());
        if (Check ok = store(member.str(), value); !ok) {
          add_problem(escape_controls(qualified), value, source, ok.error());
        } else {
          settings_.sources.insert_or_assign(std::move(qualified), source);
        }
      }
    }
  }

  static bool is_ip_address(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
  }

  static Check to_text_or_false(const toml::node& node, std::optional<std::string>& out,
                                bool header_name) {
    if (const auto* flag = node.as_boolean(); flag != nullptr && !flag->get()) {
      out.reset();
      return {};
    }
    const auto* text = node.as_string();
    if (text == nullptr) return reject("expected text or false");
    if (header_name && !is_header_name(text->get())) return reject("not a header name");
    if (!header_name && has_control_characters(text->get())) {
      return reject("control characters are not allowed in a header value");
    }
    out = text->get();
    return {};
  }

  static Check to_path(const toml::node& node, const Layer& layer, std::string& out) {
    const auto* text = node.as_string();
    if (text == nullptr) return reject("expected a path (text)");
    fs::path path{text->get()};
    out = path.is_relative() ? (layer.base_dir / path).string() : path.string();
    return {};
  }

  // `auth.tokens`: an array of tables { name, sha256, packages }. Unknown keys are refused, so
  // that a misspelt key cannot quietly leave a token without its rules.
  static Check to_tokens(const toml::node& node, std::vector<TokenSetting>& out) {
    const auto* array = node.as_array();
    if (array == nullptr) return reject("expected an array of tables { name, sha256, packages }");
    std::vector<TokenSetting> tokens;
    for (const toml::node& element : *array) {
      const auto* table = element.as_table();
      if (table == nullptr) return reject("expected an array of tables { name, sha256, packages }");
      TokenSetting token;
      for (auto&& [key, value] : *table) {
        const auto* text = value.as_string();
        if (key.str() == "name" && text != nullptr) {
          token.name = text->get();
        } else if (key.str() == "sha256" && text != nullptr) {
          token.sha256 = lower(text->get());
        } else if (key.str() == "packages" && value.is_array()) {
          for (const toml::node& pattern : *value.as_array()) {
            const auto* glob = pattern.as_string();
            if (glob == nullptr || glob->get().empty()) return reject("packages: expected non-empty glob texts");
            token.packages.push_back(glob->get());
          }
        } else {
          return reject(fmt::format("unknown or mistyped key {} in a token", escape_controls(key.str())));
        }
      }
      if (token.name.empty() || has_control_characters(token.name)) {
        return reject("every token needs a name without control characters");
      }
      if (!is_sha256_hex(token.sha256)) {
        return reject(fmt::format("token {}: sha256 must be 64 hexadecimal digits", escape_controls(token.name)));
      }
      for (const TokenSetting& earlier : tokens) {
        if (earlier.name == token.name || earlier.sha256 == token.sha256) {
          return reject(fmt::format("token {}: name or digest given twice", escape_controls(token.name)));
        }
      }
      tokens.push_back(std::move(token));
    }
    out = std::move(tokens);
    return {};
  }

  static bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  }

  static Check to_signals(const toml::node& node, ShutdownSettings& shutdown) {
    const auto* array = node.as_array();
    if (array == nullptr) return reject("expected an array of signal names");
    std::vector<std::string> names;
    std::vector<int> numbers;
    for (const toml::node& element : *array) {
      const auto* text = element.as_string();
      std::optional<ShutdownSignal> signal = text ? find_shutdown_signal(text->get()) : std::nullopt;
      if (!signal) {
        return reject(
            fmt::format("unknown signal {}; known: alrm, chld, hup, int, io, pipe, quit, "
                        "term, usr1, usr2",
                        setting_value_text(element)));
      }
      names.emplace_back(signal->name);
      numbers.push_back(signal->number);
    }
    shutdown.signals = std::move(names);
    shutdown.signal_numbers = std::move(numbers);
    return {};
  }

  fs::path working_dir_;
  const Environment& environment_;
  std::vector<Layer> layers_;  // highest priority first
  std::vector<std::string> problems_;
  KnownSettings known_;
  Settings settings_;
};

}  // namespace

std::map<std::string, std::uint64_t, std::less<>> default_limits() {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  return {
      {"form", 32 * KiB},     {"data-form", 2 * MiB},     {"file", 1 * MiB},
      {"string", 8 * KiB},    {"bytes", 8 * KiB},         {"json", 1 * MiB},
      {"msgpack", 1 * MiB},   {"archive-size", 16 * GiB}, {"archive-members", 1000000},
      {"archive-path", 4096}, {"archive-ratio", 200},     {"config", 1 * MiB},
      {"file-view", 1 * MiB},
  };
}

std::uint64_t default_max_uploads() { return std::max<std::uint64_t>(4, 2 * std::uint64_t{default_worker_count()}); }

std::string default_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::string{tmpdir} : std::string{"/tmp"};
}

std::string Settings::source_of(std::string_view key) const {
  if (auto it = sources.find(key); it != sources.end()) return it->second;
  return "default";
}

Environment current_environment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text{*entry};
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace_back(std::string{text.substr(0, equals)},
                             std::string{text.substr(equals + 1)});
  }
  return environment;
}

std::expected<Settings, SettingsError> load_settings(const std::filesystem::path& working_dir,
                                                     const Environment& environment) {
  return Assembler{working_dir, environment}.assemble();
}

std::expected<Settings, SettingsError> load_settings(const std::filesystem::path& working_dir) {
  return load_settings(working_dir, current_environment());
}

}  // namespace pelk::web
