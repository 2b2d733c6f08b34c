#pragma once
// ASCII helpers for protocol words (header values, units, names): case-insensitive comparison and
// trimming. Ours rather than boost::beast::iequals: after a case difference, Beast 1.81's version
// reads one byte past the end of both texts, and ours are often views into a request header.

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

// `text` without the spaces and tabs at either end (HTTP's optional whitespace).
constexpr std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace pelk
