#pragma once
// Checks of one TOML value of a setting. Each check stores the value in `out` and succeeds, or
// leaves `out` as it was and fails with the reason the value is refused ("expected a positive
// integer", ...), which the settings problem message shows beside the key.

#include "pelk_common/toml_library.h"
#include "web/client_address.h"
#include "web/allowed_hosts.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelk::web {

using Check = std::expected<void, std::string>;

// The largest thread count a setting may ask for.
inline constexpr unsigned kMaxThreadCount = 65535;

// A failed check with `reason`.
std::unexpected<std::string> reject(std::string reason);

// An integer from `low` to `high`; refused with `what` otherwise.
Check integer_in(const toml::node& node, std::int64_t low, std::int64_t high, std::string_view what,
                 std::int64_t& out);
// Seconds as an integer: positive, or with `allow_zero` also 0.
Check to_seconds(const toml::node& node, bool allow_zero, std::uint64_t& out);
Check to_positive_count(const toml::node& node, std::uint64_t& out);
// An age: positive whole seconds, or text of a positive count and a unit ("90s", "30m", "12h",
// "30d", "2w").
Check to_age(const toml::node& node, std::uint64_t& out);
// 1 to kMaxThreadCount.
Check to_thread_count(const toml::node& node, unsigned& out);
Check to_bool(const toml::node& node, bool& out);
// A byte count, or text that parse_byte_size reads ("512 KiB").
Check to_byte_size(const toml::node& node, std::uint64_t& out);

// `allowed_hosts`: an array of entries (allowed_host_entry), or one entry as text; "*" among them
// allows every host. An empty array is refused: it would refuse every request.
Check to_allowed_hosts(const toml::node& node, AllowedHosts& out);
// An array of addresses and networks ("127.0.0.1", "10.0.0.0/8"), possibly empty.
Check to_trusted_proxies(const toml::node& node, TrustedProxies& out);

// A compact, single-line rendering of a value for problem messages, cut after 120 characters.
std::string setting_value_text(const toml::node& node);

// Control characters other than tab (a header value may hold none of them).
bool has_control_characters(std::string_view text);
// Header field-name characters (RFC 9110 token), at least one.
bool is_header_name(std::string_view text);

}  // namespace pelk::web
