#include "package/new_package_name.h"

#include "pelk_common/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace pelk {
namespace {

// Categories Cc and Cf as ranges of code points, in order (Unicode 15).
constexpr std::array<std::pair<char32_t, char32_t>, 23> kControlAndFormat{{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

}  // namespace

bool is_control_or_format_character(char32_t code_point) {
  auto after = std::upper_bound(kControlAndFormat.begin(), kControlAndFormat.end(), code_point,
                                [](char32_t value, const auto& range) { return value < range.first; });
  return after != kControlAndFormat.begin() && code_point <= std::prev(after)->second;
}

std::expected<void, std::string> check_new_package_name(std::string_view name) {
  if (name.size() > kMaxPackageNameBytes) {
    return std::unexpected(fmt::format("Invalid repository name: it is {} bytes long, and a name may have at most {} "
                                       "bytes (in UTF-8).",
                                       name.size(), kMaxPackageNameBytes));
  }
  if (name.front() == '.' || name.front() == '-') {
    return std::unexpected(fmt::format("Invalid repository name: it cannot begin with \"{}\" (a name beginning with "
                                       "\".\" is hidden, one beginning with \"-\" is read as an option by "
                                       "command-line tools).",
                                       name.front()));
  }
  for (std::size_t at = 0; at < name.size();) {
    DecodedCharacter character = decode_utf8(name, at, Utf8Replacement::maximal_subpart);
    if (is_control_or_format_character(character.code_point)) {
      return std::unexpected(fmt::format("Invalid repository name: it holds the invisible control or format "
                                         "character U+{:04X} at byte {}; a name must show all it holds.",
                                         static_cast<std::uint32_t>(character.code_point), at));
    }
    at += character.length;
  }
  return {};
}

}  // namespace pelk
