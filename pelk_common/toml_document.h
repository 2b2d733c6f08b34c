#pragma once
// The one guarded entry to the TOML reader: parses text into a toml++ table, refusing a document
// that nests deeper than the caller allows before the reader sees it, and returning the reader's
// parse error as a value. Never throws.

#include "pelk_common/toml_library.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pelk {

// Why a document was refused, and where: 1-based line and column (in bytes) of the offending place.
struct TomlError {
  enum class Kind {
    syntax,    // the reader refused the document
    too_deep,  // the nesting guard refused it before the reader saw it
  };
  Kind kind = Kind::syntax;
  // The reader's description, or "Error while parsing document: nesting deeper than N levels".
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Parses `text`. toml++ bounds the nesting of arrays and inline tables, but builds and frees
// dotted keys and table header paths recursively, so a long enough chain overflows the stack. The
// guard estimates the depth with a scan that skips strings and comments: every "." of a key or a
// header path, every open "[" or "{" of a value (plus the dotted key it belongs to) counts as one
// level, and a document that goes past `max_nesting` anywhere is refused as too deep.
[[nodiscard]] std::expected<toml::table, TomlError> parse_toml_document(std::string_view text,
                                                                        std::size_t max_nesting);

}  // namespace pelk
