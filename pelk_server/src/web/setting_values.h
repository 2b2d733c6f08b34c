#pragma once
// The values of single settings as text: byte sizes ("2 MiB"), shutdown signal names ("term") and
// log level names ("debug"). Units and names compare without regard to ASCII case. The parsers
// return no value for text they do not accept; none of them throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelk_common/log.h"

namespace pelk::web {

// A byte size: a non-negative integer, or text "number unit" (optional space; B, kB, KiB, MB, MiB,
// ... EB, EiB, case-insensitive; decimals like "1.5 MiB" allowed). Nullopt when invalid or too
// large.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// "2 MiB" for exact multiples of a binary unit, else the byte count with " B".
std::string format_byte_size(std::uint64_t bytes);

// A signal that `shutdown.signals` may name: its lower-case name and its number.
struct ShutdownSignal {
  std::string_view name;
  int number;
};

// The signal of a `shutdown.signals` name (alrm, chld, hup, int, io, pipe, quit, term, usr1, usr2).
std::optional<ShutdownSignal> find_shutdown_signal(std::string_view name);
std::optional<int> shutdown_signal_number(std::string_view name);

// "off", "critical", "normal" or "debug".
std::string_view log_level_name(LogLevel level);
// The level named by `name` (one of the names above, in any case).
std::optional<LogLevel> parse_log_level(std::string_view name);

}  // namespace pelk::web
