#pragma once
// ASCII case-insensitive comparison of protocol words (header values, units, names). Ours rather
// than boost::beast::iequals: after a case difference, Beast 1.81's version reads one byte past
// the end of both texts, and ours are often views into a request header.

#include <algorithm>
#include <string_view>

namespace pelk {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// True when `text` begins with `prefix`, ignoring ASCII case.
constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace pelk
