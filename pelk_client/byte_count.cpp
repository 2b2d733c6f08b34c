#include "pelk_client/byte_count.h"

#include <array>
#include <limits>
#include <utility>

namespace pelk::client {

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(digits);
  static constexpr std::array<std::pair<std::string_view, int>, 11> kUnits{{
      {"", 0}, {"B", 0}, {"k", 10}, {"K", 10}, {"KiB", 10}, {"m", 20}, {"M", 20}, {"MiB", 20},
      {"g", 30}, {"G", 30}, {"GiB", 30},
  }};
  for (const auto& [name, shift] : kUnits) {
    if (unit != name) continue;
    if (value > (kMax >> shift)) return std::nullopt;
    return value << shift;
  }
  return std::nullopt;
}

}  // namespace pelk::client
