#pragma once
// The times that Package.toml records (latest_build_date), as the pages read them: RFC 3339 /
// ISO 8601 "YYYY-MM-DD", optionally followed by "T" or a space and "HH:MM[:SS[.fraction]]" and a
// zone ("Z" or "+HH:MM"; none counts as UTC). Anything else is text the pages show as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// Milliseconds since 1970-01-01T00:00:00Z of `text`, or none when it is not such a time or names
// an impossible date (month 13, February 30, hour 24).
std::optional<std::int64_t> parse_build_time(std::string_view text);

// A time as the pages show it: the machine-readable form of <time datetime> and the exact text
// beside it, both in UTC ("2024-05-01T12:00:00Z", "2024-05-01 12:00 UTC"); the script turns the
// text into a relative one and keeps the exact one as its title.
struct ShownTime {
  std::string datetime;
  std::string exact;
};
ShownTime shown_time(std::int64_t millis);
// The same for a recorded text, or none when it is no time parse_build_time reads.
std::optional<ShownTime> shown_time(std::string_view text);

}  // namespace pelk
