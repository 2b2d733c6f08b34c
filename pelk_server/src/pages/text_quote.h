#pragma once
// Quoting a text for display in a plain-text answer, and as one word of a shell command.
// quote_text: the text between double quotation marks,
// with `\` and `"` escaped, tab, line feed, carriage return and NUL as \t \n \r \0, and every
// other control, non-printable or combining (grapheme-extending) character as \u{hex}.
// Each byte that does not begin a well-formed UTF-8 sequence is shown as its own U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

// `"a\"b"` for a"b; `"\u{301}"` for a lone combining acute accent.
std::string quote_text(std::string_view text);

// Whether `code_point` is written as \u{hex} by quote_text: controls, format and separator
// characters other than the ASCII space, private use, surrogates, noncharacters and combining marks.
bool needs_unicode_escape(char32_t code_point);

// `word` as one shell word for a command people copy: as it is when it holds only letters, digits
// and ". - _ +", else single-quoted (a ' inside as '\'').
std::string shell_word(std::string_view word);

}  // namespace pelk
