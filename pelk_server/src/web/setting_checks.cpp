/*
 * Turns single TOML nodes into typed setting values, or into a sentence saying why a value is
 * refused. The numeric checks go through one range test into a local 64-bit integer and are then
 * cast to the caller's type. The list checks build their result in a local object and move it out
 * at the end, so a bad entry halfway through cannot leave a half-filled setting. A separate
 * recursive renderer prints the offending value for the message.
 */
#include "web/setting_checks.h"

#include "pelk_common/log.h"
#include "pelk_common/log.h"
#include "web/setting_values.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

namespace pelk::web {
namespace {

// Longest rendering of an offending value in a problem message.
constexpr std::size_t kMaxRenderedValue = 120;

// A compact, single-line rendering of a value for problem messages.
void render(const toml::node& node, std::string& out) {
  // The limit is tested between pieces, not inside them, so a single long string can still
  // overshoot it; setting_value_text does the exact cut.
  if (out.size() > kMaxRenderedValue) return;
  if (const auto* text = node.as_string()) {
    out += '"';
    for (char c : escape_controls(text->get())) {
      // A quote still present after escape_controls gets a backslash, to tell it from the closing
      // one.
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  } else if (const auto* array = node.as_array()) {
    out += '[';
    bool first = true;
    for (const toml::node& element : *array) {
      if (!first) out += ", ";
      first = false;
      render(element, out);
      // Returning here leaves the bracket open, which does not show: the text is already over the
      // limit, so its end is replaced by "...".
      if (out.size() > kMaxRenderedValue) return;
    }
    out += ']';
  } else if (const auto* table = node.as_table()) {
    out += '{';
    bool first = true;
    for (auto&& [key, value] : *table) {
      if (!first) out += ", ";
      first = false;
      out += escape_controls(key.str());
      out += " = ";
      render(value, out);
      if (out.size() > kMaxRenderedValue) return;
    }
    out += '}';
  } else {
    std::ostringstream stream;
    node.visit([&stream](const auto& value) {
      using Type = std::remove_cvref_t<decltype(value)>;
      // The visitor is instantiated for every node type, including the tables and arrays handled
      // above, so those are left out at compile time. Integers, floats, booleans, dates and times
      // are what remains to be streamed.
      if constexpr (!std::is_same_v<Type, toml::table> && !std::is_same_v<Type, toml::array>) {
        stream << value;
      }
    });
    out += stream.str();
  }
}

}  // namespace

// Text of exactly 120 bytes stays whole; at 121 bytes it becomes the first 120 and "...", 123 in
// all.
std::string setting_value_text(const toml::node& node) {
  std::string out;
  render(node, out);
  if (out.size() > kMaxRenderedValue) {
    out.resize(kMaxRenderedValue);
    out += "...";
  }
  return out;
}

// The result converts to a failed Check. A lambda that returns both this and `{}` or a Check needs
// an explicit `-> Check`, since the types differ.
std::unexpected<std::string> reject(std::string reason) {
  return std::unexpected(std::move(reason));
}

Check integer_in(const toml::node& node, std::int64_t low, std::int64_t high, std::string_view what,
                 std::int64_t& out) {
  const auto* integer = node.as_integer();
  // Both ends belong to the range. A float such as 5.0 is not an integer node and is refused like
  // any other type.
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
  // The range test has ruled out negative values, so the cast keeps the number.
  out = static_cast<std::uint64_t>(value);
  return {};
}

// For text, the last character picks the unit and the digits before it give the count: "30d" is 30
// * 86400 = 2592000 seconds. A plain integer is taken as seconds, with 0 refused.
Check to_age(const toml::node& node, std::uint64_t& out) {
  if (node.is_integer()) return to_seconds(node, false, out);
  const auto* text = node.as_string();
  constexpr std::string_view kAgeForm = "expected positive seconds, or a count and a unit (s, m, h, d, w) such as \"30d\"";
  // Two characters are the least that can hold a digit and a unit; the test also keeps back() from
  // being called on empty text.
  if (text == nullptr || text->get().size() < 2) return reject(std::string(kAgeForm));
  const std::string& value = text->get();
  std::uint64_t unit = 0;
  switch (value.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 604800; break;
    default: return reject(std::string(kAgeForm));
  }
  std::uint64_t count = 0;
  auto parsed = std::from_chars(value.data(), value.data() + value.size() - 1, count);
  // Parsing must end right before the unit, so "1.5h" fails at the point, and "-5m" fails because
  // an unsigned parse takes no sign. The bound keeps count * unit within 64 bits even when
  // multiplied by 1000000000 again: "30500w" passes and "30501w" does not.
  if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size() - 1 || count == 0 ||
      count > std::numeric_limits<std::uint64_t>::max() / unit / 1000000000ull) {
    return reject(std::string(kAgeForm));
  }
  out = count * unit;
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
  // The message spells out kMaxThreadCount, so the two have to be changed together.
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

Check to_trusted_proxies(const toml::node& node, TrustedProxies& out) {
  constexpr std::string_view kExpected = "expected an array of addresses or networks (\"127.0.0.1\", \"10.0.0.0/8\")";
  const auto* array = node.as_array();
  if (array == nullptr) return reject(std::string{kExpected});
  std::vector<std::string> entries;
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return reject(std::string{kExpected});
    entries.push_back(text->get());
  }
  // The entries are parsed as one list, so the refusal does not say which of them was wrong.
  std::optional<TrustedProxies> trusted = TrustedProxies::parse(entries);
  if (!trusted) return reject(std::string{kExpected});
  out = std::move(*trusted);
  return {};
}

Check to_allowed_hosts(const toml::node& node, AllowedHosts& out) {
  constexpr std::string_view kExpected = "expected an array of host names, or [\"*\"] for any host";
  // Pointers let a lone text and the elements of an array run through the same loop; they point
  // into `node`, which outlives them here.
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
    // After "*" the loop goes on, so a bad entry beside it is still refused and the other names
    // are still kept. Names are compared as allowed_host_entry returned them, and a repeated one
    // is stored once.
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
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast lets UTF-8 text through.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// Header field-name characters (RFC 9110 token).
bool is_header_name(std::string_view text) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  // all_of is true for empty text, hence the separate test. The spelled-out ranges keep the result
  // independent of the locale.
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

Check to_byte_size(const toml::node& node, std::uint64_t& out) {
  if (const auto* integer = node.as_integer()) {
    // Zero is accepted; a negative integer gets its own reason instead of the general one at the
    // end.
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
