#include "pelk_common/config.h"

#include "pelk_common/flat_toml.h"
#include "pelk_common/toml_document.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <vector>

namespace pelk {
namespace {

// Deeper documents are refused before the TOML reader sees them (see parse_toml_document); a
// package file has no reason to nest deeper than toml++ lets arrays nest.
constexpr std::size_t kMaxNesting = 256;

std::string position_text(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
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
  auto document = parse_toml_document(text, kMaxNesting);
  if (!document) {
    const TomlError& error = document.error();
    return std::unexpected(error.description + " at " + position_text(error.line, error.column));
  }
  return std::move(*document);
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
