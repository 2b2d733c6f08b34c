#include "web/setting_values.h"

#include "pelk_common/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <limits>
#include <utility>

namespace pelk::web {
namespace {

__extension__ typedef unsigned __int128 Wide;


constexpr std::array<ShutdownSignal, 10> kShutdownSignals{{
    {"alrm", SIGALRM},
    {"chld", SIGCHLD},
    {"hup", SIGHUP},
    {"int", SIGINT},
    {"io", SIGIO},
    {"pipe", SIGPIPE},
    {"quit", SIGQUIT},
    {"term", SIGTERM},
    {"usr1", SIGUSR1},
    {"usr2", SIGUSR2},
}};

constexpr std::array kLogLevels{LogLevel::off, LogLevel::critical, LogLevel::normal,
                                LogLevel::debug};

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);

  constexpr Wide kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::size_t kMaxFractionDigits = 18;
  std::size_t at = 0;
  Wide whole = 0;
  std::size_t whole_digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    whole = whole * 10 + static_cast<unsigned>(text[at] - '0');
    if (whole > kMax) return std::nullopt;
    ++at;
    ++whole_digits;
  }
  if (whole_digits == 0) return std::nullopt;
  Wide fraction = 0, fraction_scale = 1;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t fraction_digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++fraction_digits > kMaxFractionDigits) return std::nullopt;
      fraction = fraction * 10 + static_cast<unsigned>(text[at] - '0');
      fraction_scale *= 10;
      ++at;
    }
    if (fraction_digits == 0) return std::nullopt;
  }
  if (at < text.size() && text[at] == ' ') ++at;
  std::string_view unit = text.substr(at);

  static const std::array<std::pair<std::string_view, std::uint64_t>, 14> kUnits{{
      {"", 1},
      {"b", 1},
      {"kb", 1000ull},
      {"kib", 1ull << 10},
      {"mb", 1000ull * 1000},
      {"mib", 1ull << 20},
      {"gb", 1000ull * 1000 * 1000},
      {"gib", 1ull << 30},
      {"tb", 1000ull * 1000 * 1000 * 1000},
      {"tib", 1ull << 40},
      {"pb", 1000ull * 1000 * 1000 * 1000 * 1000},
      {"pib", 1ull << 50},
      {"eb", 1000ull * 1000 * 1000 * 1000 * 1000 * 1000},
      {"eib", 1ull << 60},
  }};
  auto found = std::find_if(kUnits.begin(), kUnits.end(),
                            [&](const auto& entry) { return equals_ignoring_case(entry.first, unit); });
  if (found == kUnits.end()) return std::nullopt;
  Wide total = whole * found->second;
  if (total > kMax) return std::nullopt;
  total += fraction * found->second / fraction_scale;  // fractions of a byte are dropped
  if (total > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

std::string format_byte_size(std::uint64_t bytes) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 6> kUnits{
      {{"EiB", 60}, {"PiB", 50}, {"TiB", 40}, {"GiB", 30}, {"MiB", 20}, {"KiB", 10}}};
  if (bytes != 0) {
    for (const auto& [unit, shift] : kUnits) {
      std::uint64_t size = std::uint64_t{1} << shift;
      if (bytes % size == 0) return fmt::format("{} {}", bytes / size, unit);
    }
  }
  return fmt::format("{} B", bytes);
}

std::optional<ShutdownSignal> find_shutdown_signal(std::string_view name) {
  for (const ShutdownSignal& signal : kShutdownSignals) {
    if (equals_ignoring_case(signal.name, name)) return signal;
  }
  return std::nullopt;
}

std::optional<int> shutdown_signal_number(std::string_view name) {
  std::optional<ShutdownSignal> signal = find_shutdown_signal(name);
  if (!signal) return std::nullopt;
  return signal->number;
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::off: return "off";
    case LogLevel::critical: return "critical";
    case LogLevel::normal: return "normal";
    case LogLevel::debug: return "debug";
  }
  return "critical";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  for (LogLevel level : kLogLevels) {
    if (equals_ignoring_case(log_level_name(level), name)) return level;
  }
  return std::nullopt;
}

}  // namespace pelk::web
