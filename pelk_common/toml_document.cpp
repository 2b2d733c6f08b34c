#include "pelk_common/toml_document.h"

#include <optional>
#include <vector>

namespace pelk {
namespace {

bool is_bare_key_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+' || c >= 0x80;
}

// The first place where the estimated nesting depth of `text` exceeds `max_nesting`, if any.
std::optional<TomlError> excessive_nesting(std::string_view text, std::size_t max_nesting) {
  std::vector<std::size_t> open_levels;  // levels added by each open '[' or '{' of a value
  std::size_t base = 0;                  // header path levels + the sum of open_levels
  std::size_t dotted = 0;                // dots in the key being read
  bool line_start = true;
  bool in_header = false;
  std::size_t line = 1;
  std::size_t line_begin = 0;

  auto too_deep = [&](std::size_t at) {
    return TomlError{TomlError::Kind::too_deep,
                     "Error while parsing document: nesting deeper than " + std::to_string(max_nesting) +
                         " levels",
                     line, at - line_begin + 1};
  };
  // Skips a string starting at `at`; returns the index after it (or where the scan stops).
  auto skip_string = [&](std::size_t at) {
    char quote = text[at];
    bool escapes = quote == '"';
    bool multi_line = text.substr(at, 3) == std::string(3, quote);
    std::size_t i = at + (multi_line ? 3 : 1);
    while (i < text.size()) {
      char c = text[i];
      if (escapes && c == '\\') {
        i += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi_line) return i;  // unterminated: the reader rejects it; stay in step
        ++line;
        line_begin = i + 1;
      }
      if (c == quote) {
        if (!multi_line) return i + 1;
        if (text.substr(i, 3) == std::string(3, quote)) {
          i += 3;
          // Up to two quotes may stand right before the closing delimiter.
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
          return i;
        }
      }
      ++i;
    }
    return i;
  };

  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      line_start = false;
      continue;  // a quoted key segment keeps the dotted count
    }
    if (c == '\n') {
      ++line;
      line_begin = i + 1;
      line_start = true;
      dotted = 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '.') {
      ++dotted;
      if (base + dotted > max_nesting) return too_deep(i);
      ++i;
      continue;
    }
    if (is_bare_key_byte(c)) {
      line_start = false;
      ++i;
      continue;
    }
    if (c == '[' && open_levels.empty() && line_start && !in_header) {
      in_header = true;
      base = 0;
      dotted = 0;
      i += text.substr(i, 2) == "[[" ? 2 : 1;
      line_start = false;
      continue;
    }
    if (c == '[' || c == '{') {
      open_levels.push_back(dotted + 1);
      base += dotted + 1;
      if (base > max_nesting) return too_deep(i);
    } else if ((c == ']' || c == '}') && in_header && open_levels.empty()) {
      in_header = false;
      base = dotted;
      if (text.substr(i, 2) == "]]") ++i;
    } else if ((c == ']' || c == '}') && !open_levels.empty()) {
      base -= open_levels.back();
      open_levels.pop_back();
    }
    dotted = 0;
    line_start = false;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<toml::table, TomlError> parse_toml_document(std::string_view text, std::size_t max_nesting) {
  if (std::optional<TomlError> nesting = excessive_nesting(text, max_nesting)) {
    return std::unexpected(std::move(*nesting));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(TomlError{TomlError::Kind::syntax, std::string(error.description()),
                                     error.source().begin.line, error.source().begin.column});
  }
}

}  // namespace pelk
