#pragma once
// PelkConfig: the package configuration read from a repository's top-level Pelk.toml. The server
// stores, shows and returns its values as they are; it gives them no further meaning.
// This module is the one place that calls the TOML reader for package files; it never throws.

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

struct Binary {
  std::string name;
  std::string path;
};

struct PelkConfig {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> remote_url;
  std::vector<Binary> binaries;
};

// Parses the text of a Pelk.toml. Strings only; `binaries` elements are tables with `name` and
// `path` or arrays of two strings; unknown keys are ignored. The error is readable text from the
// TOML reader (or "missing field `name`" / "missing field `path`"); no partial record is returned.
[[nodiscard]] std::expected<PelkConfig, std::string> parse_pelk_config(std::string_view text);

// Parses a flat TOML record (Package.toml): the values of the listed top-level keys, in the order
// of `keys`, each absent or a string; any other type for a listed key is an error, and keys not
// listed are ignored whatever their type. Required keys are the caller's to check.
[[nodiscard]] std::expected<std::vector<std::optional<std::string>>, std::string> parse_toml_strings(
    std::string_view text, std::initializer_list<std::string_view> keys);

// {"name":..,"description":..|null,"remote_url":..|null,"binaries":[{"name":..,"path":..}]}
// `storage` holds the value's memory (the default resource when empty).
boost::json::value to_json(const PelkConfig& config, boost::json::storage_ptr storage = {});
// (Page templates take the same value as their context: the same keys, absent values null.)

}  // namespace pelk
