#include "pelk_common/config.h"

#include "pelk_common/flat_toml.h"

#include <toml++/toml.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <vector>

namespace pelk {
namespace {

// Deeper documents are refused before the TOML reader sees them: it builds and destroys nested
// tables recursively, and a long enough dotted key overflows the stack.
constexpr std::size_t kMaxNesting = 256;

std::string position_text(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool is_bare_key_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+' || c >= 0x80;
}

// Estimates the nesting depth that a document reaches (table header path, dotted keys, arrays and
// inline tables) with a scan that skips strings and comments, and reports the first place where
// the estimate exceeds kMaxNesting. Each "." of a key or header counts as one level.
std::optional<std::string> excessive_nesting(std::string_view text) {
  std::vector<std::size_t> open_levels;  // levels added by each open '[' or '{' of a value
  std::size_t base = 0;                  // header path levels + the sum of open_levels
  std::size_t dotted = 0;                // dots in the key being read
  bool line_start = true;
  bool in_header = false;
  std::size_t line = 1;
  std::size_t line_begin = 0;

  auto too_deep = [&](std::size_t at) {
    return "Error while parsing document: nesting deeper than " + std::to_string(kMaxNesting) +
           " levels at " + position_text(line, at - line_begin + 1);
  };
  // Skips a string starting at `at`; returns the index after it (or where the scan stops).
  auto skip_string = [&](std::size_t at) {
    char quote = text[at];
    bool escapes = quote == '"';
    bool multi_line = text.substr(at, 3) == std::string(3, quote);
    std::size_t i = at + (multi_line ? 3 : 1);
    while (i < text.size()) {
      char c = text[i];
      if (escapes && c == '\\') {
        i += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi_line) return i;  // unterminated: the reader rejects it; stay in step
        ++line;
        line_begin = i + 1;
      }
      if (c == quote) {
        if (!multi_line) return i + 1;
        if (text.substr(i, 3) == std::string(3, quote)) {
          i += 3;
          // Up to two quotes may stand right before the closing delimiter.
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
          return i;
        }
      }
      ++i;
    }
    return i;
  };

  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      line_start = false;
      continue;  // a quoted key segment keeps the dotted count
    }
    if (c == '\n') {
      ++line;
      line_begin = i + 1;
      line_start = true;
      dotted = 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '.') {
      ++dotted;
      if (base + dotted > kMaxNesting) return too_deep(i);
      ++i;
      continue;
    }
    if (is_bare_key_byte(c)) {
      line_start = false;
      ++i;
      continue;
    }
    if (c == '[' && open_levels.empty() && line_start && !in_header) {
      in_header = true;
      base = 0;
      dotted = 0;
      i += text.substr(i, 2) == "[[" ? 2 : 1;
      line_start = false;
      continue;
    }
    if (c == '[' || c == '{') {
      open_levels.push_back(dotted + 1);
      base += dotted + 1;
      if (base > kMaxNesting) return too_deep(i);
    } else if ((c == ']' || c == '}') && in_header && open_levels.empty()) {
      in_header = false;
      base = dotted;
      if (text.substr(i, 2) == "]]") ++i;
    } else if ((c == ']' || c == '}') && !open_levels.empty()) {
      base -= open_levels.back();
      open_levels.pop_back();
    }
    dotted = 0;
    line_start = false;
    ++i;
  }
  return std::nullopt;
}

std::string source_text(const toml::node& node) {
  const toml::source_region& source = node.source();
  return position_text(source.begin.line, source.begin.column);
}

// "integer `5`", "string \"x\"", "table": how a value of the wrong type is named in errors.
std::string describe_value(const toml::node& node) {
  std::ostringstream shown;
  std::string kind;
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: kind = "string"; break;
    case toml::node_type::integer: kind = "integer"; break;
    case toml::node_type::floating_point: kind = "floating point"; break;
    case toml::node_type::boolean: kind = "boolean"; break;
    case toml::node_type::date: kind = "date"; break;
    case toml::node_type::time: kind = "time"; break;
    case toml::node_type::date_time: kind = "date-time"; break;
    default: return "value";
  }
  node.visit([&](const auto& value) {
    if constexpr (toml::is_value<decltype(value)>) shown << value;
  });
  std::string text = shown.str();
  constexpr std::size_t kShownBytes = 64;
  if (text.size() > kShownBytes) {
    std::size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  if (node.type() == toml::node_type::string) return kind + " " + text;
  return kind + " `" + text + "`";
}

std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view key) {
  return "invalid type: " + describe_value(node) + ", expected " + std::string(expected) +
         " for key `" + std::string(key) + "` at " + source_text(node);
}

// Reads an optional string member: absent is fine, any other type is an error.
std::expected<std::optional<std::string>, std::string> optional_string(const toml::table& table,
                                                                       std::string_view key,
                                                                       std::string_view shown_key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>{};
  if (const auto* text = node->as_string()) return std::optional<std::string>{text->get()};
  return std::unexpected(invalid_type(*node, "a string", shown_key));
}

std::expected<toml::table, std::string> parse_document(std::string_view text) {
  if (auto nesting = excessive_nesting(text)) return std::unexpected(std::move(*nesting));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(std::string(error.description()) + " at " +
                           position_text(error.source().begin.line, error.source().begin.column));
  }
}

std::expected<Binary, std::string> parse_binary(const toml::node& element, std::size_t index) {
  std::string where = "binaries[" + std::to_string(index) + "]";
  if (const auto* table = element.as_table()) {
    Binary binary;
    for (auto [key, target] : {std::pair{"name", &binary.name}, std::pair{"path", &binary.path}}) {
      auto value = optional_string(*table, key, where + "." + key);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!*value) {
        return std::unexpected("missing field `" + std::string(key) + "` in `" + where + "` at " +
                               source_text(element));
      }
      *target = std::move(**value);
    }
    return binary;
  }
  if (const auto* pair = element.as_array()) {
    if (pair->size() != 2) {
      return std::unexpected("invalid length " + std::to_string(pair->size()) +
                             ", expected an array of two strings for `" + where + "` at " +
                             source_text(element));
    }
    Binary binary;
    for (std::size_t i = 0; i < 2; ++i) {
      const toml::node& item = *pair->get(i);
      const auto* text = item.as_string();
      if (text == nullptr) {
        return std::unexpected(invalid_type(item, "a string", where + "[" + std::to_string(i) + "]"));
      }
      (i == 0 ? binary.name : binary.path) = text->get();
    }
    return binary;
  }
  return std::unexpected(invalid_type(element, "a table or an array of two strings", where));
}

// The configuration from a document of the plain shape, or nullopt when a field is missing or is
// not a string: the general reader then finds the same fault and words it, with its position.
std::optional<PelkConfig> config_from_flat(const FlatDocument& document) {
  for (std::string_view key : {"name", "description", "remote_url"}) {
    if (document.find_array(key) != nullptr) return std::nullopt;
  }
  if (document.root.find("binaries")) return std::nullopt;
  auto name = document.root.find("name");
  if (!name) return std::nullopt;
  auto optional_text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
    if (value) return std::string(*value);
    return std::nullopt;
  };
  PelkConfig config;
  config.name = std::string(*name);
  config.description = optional_text(document.root.find("description"));
  config.remote_url = optional_text(document.root.find("remote_url"));
  if (const FlatTableArray* binaries = document.find_array("binaries")) {
    config.binaries.reserve(binaries->tables.size());
    for (const FlatTable& table : binaries->tables) {
      auto binary_name = table.find("name");
      auto binary_path = table.find("path");
      if (!binary_name || !binary_path) return std::nullopt;
      config.binaries.push_back(Binary{std::string(*binary_name), std::string(*binary_path)});
    }
  }
  return config;
}

}  // namespace

std::expected<PelkConfig, std::string> parse_pelk_config(std::string_view text) {
  if (auto flat = read_flat_toml(text)) {
    if (auto config = config_from_flat(*flat)) return std::move(*config);
  }
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));

  PelkConfig config;
  auto name = optional_string(*document, "name", "name");
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name) return std::unexpected(std::string("missing field `name`"));
  config.name = std::move(**name);

  auto description = optional_string(*document, "description", "description");
  if (!description) return std::unexpected(std::move(description.error()));
  config.description = std::move(*description);

  auto remote_url = optional_string(*document, "remote_url", "remote_url");
  if (!remote_url) return std::unexpected(std::move(remote_url.error()));
  config.remote_url = std::move(*remote_url);

  if (const toml::node* binaries = document->get("binaries")) {
    const auto* list = binaries->as_array();
    if (list == nullptr) return std::unexpected(invalid_type(*binaries, "an array", "binaries"));
    config.binaries.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto binary = parse_binary(*list->get(i), i);
      if (!binary) return std::unexpected(std::move(binary.error()));
      config.binaries.push_back(std::move(*binary));
    }
  }
  return config;
}

std::expected<std::vector<std::optional<std::string>>, std::string> parse_toml_strings(
    std::string_view text, std::initializer_list<std::string_view> keys) {
  if (auto flat = read_flat_toml(text)) {
    auto listed_as_array = [&](std::string_view key) { return flat->find_array(key) != nullptr; };
    if (std::none_of(keys.begin(), keys.end(), listed_as_array)) {
      std::vector<std::optional<std::string>> values;
      values.reserve(keys.size());
      for (std::string_view key : keys) {
        auto value = flat->root.find(key);
        values.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
      }
      return values;
    }
  }
  auto document = parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    auto value = optional_string(*document, key, key);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

boost::json::value to_json(const PelkConfig& config, boost::json::storage_ptr storage) {
  auto optional = [&](const std::optional<std::string>& value) -> boost::json::value {
    if (value) return boost::json::value(*value, storage);
    return boost::json::value(nullptr, storage);
  };
  boost::json::array binaries(storage);
  binaries.reserve(config.binaries.size());
  for (const Binary& binary : config.binaries) {
    boost::json::object entry(storage);
    entry["name"] = binary.name;
    entry["path"] = binary.path;
    binaries.push_back(std::move(entry));
  }
  boost::json::object object(storage);
  object["name"] = config.name;
  object["description"] = optional(config.description);
  object["remote_url"] = optional(config.remote_url);
  object["binaries"] = std::move(binaries);
  return object;
}

}  // namespace pelk
