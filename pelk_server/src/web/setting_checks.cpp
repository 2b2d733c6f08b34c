#include "web/setting_checks.h"

#include "pelk_common/log.h"
#include "web/setting_values.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace pelk::web {

std::unexpected<std::string> reject(std::string reason) {
  return std::unexpected(std::move(reason));
}

Check integer_in(const toml::node& node, std::int64_t low, std::int64_t high, std::string_view what,
                 std::int64_t& out) {
  const auto* integer = node.as_integer();
  if (integer == nullptr || integer->get() < low || integer->get() > high) {
    return reject(std::string{what});
  }
  out = integer->get();
  return {};
}

Check to_seconds(const toml::node& node, bool allow_zero, std::uint64_t& out) {
  std::int64_t value = 0;
  if (auto ok = integer_in(node, allow_zero ? 0 : 1, std::numeric_limits<std::int64_t>::max(),
                           allow_zero ? "expected a non-negative integer (seconds)"
                                      : "expected a positive integer (seconds)",
                           value);
      !ok) {
    return ok;
  }
  out = static_cast<std::uint64_t>(value);
  return {};
}

Check to_positive_count(const toml::node& node, std::uint64_t& out) {
  std::int64_t value = 0;
  if (auto ok = integer_in(node, 1, std::numeric_limits<std::int64_t>::max(), "expected a positive integer", value);
      !ok) {
    return ok;
  }
  out = static_cast<std::uint64_t>(value);
  return {};
}

Check to_thread_count(const toml::node& node, unsigned& out) {
  std::int64_t value = 0;
  if (auto ok = integer_in(node, 1, kMaxThreadCount, "expected a positive integer (1 to 65535)", value);
      !ok) {
    return ok;
  }
  out = static_cast<unsigned>(value);
  return {};
}

Check to_bool(const toml::node& node, bool& out) {
  const auto* flag = node.as_boolean();
  if (flag == nullptr) return reject("expected true or false");
  out = flag->get();
  return {};
}

Check to_allowed_hosts(const toml::node& node, AllowedHosts& out) {
  constexpr std::string_view kExpected = "expected an array of host names, or [\"*\"] for any host";
  std::vector<const toml::node*> entries;
  if (node.is_string()) {
    entries.push_back(&node);
  } else if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) entries.push_back(&element);
    if (entries.empty()) return reject("an empty list would refuse every request; [\"*\"] allows any host");
  } else {
    return reject(std::string{kExpected});
  }
  AllowedHosts hosts;
  for (const toml::node* entry : entries) {
    const auto* text = entry->as_string();
    if (text == nullptr) return reject(std::string{kExpected});
    std::string error;
    std::optional<std::string> name = allowed_host_entry(text->get(), error);
    if (!name) return reject(fmt::format("{}: {}", escape_controls(text->get()), error));
    if (*name == "*") {
      hosts.any = true;
    } else if (std::find(hosts.names.begin(), hosts.names.end(), *name) == hosts.names.end()) {
      hosts.names.push_back(std::move(*name));
    }
  }
  out = std::move(hosts);
  return {};
}

bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// Header field-name characters (RFC 9110 token).
bool is_header_name(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

Check to_byte_size(const toml::node& node, std::uint64_t& out) {
  if (const auto* integer = node.as_integer()) {
    if (integer->get() < 0) return reject("a byte size cannot be negative");
    out = static_cast<std::uint64_t>(integer->get());
    return {};
  }
  if (const auto* text = node.as_string()) {
    if (std::optional<std::uint64_t> size = parse_byte_size(text->get())) {
      out = *size;
      return {};
    }
  }
  return reject("not a byte size (a byte count, or text such as \"512 KiB\" or \"2 MiB\")");
}

}  // namespace pelk::web
