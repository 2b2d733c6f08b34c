#include "pelk_common/log.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk {
namespace {

// Whatever a client or a file name holds, the escaped text shows on one line, in logical order,
// with every byte that is not well-formed UTF-8 visible.
TEST(EscapeControlsTest, KeepsOneEventOnOneVisibleLine) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain name", "plain name"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"nul\0esc\x1b del\x7f"s, "nul\\x00esc\\x1b del\\x7f"},
      // Printable text beyond ASCII stays as it is.
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xC2\xA0"},
      // C1 controls: the first, NEL and the last.
      {"a\xC2\x80" "b", "a\\u{0080}b"},
      {"line\xC2\x85next", "line\\u{0085}next"},
      {"\xC2\x9F", "\\u{009f}"},
      // Line and paragraph separators.
      {"one\xE2\x80\xA8two\xE2\x80\xA9three", "one\\u{2028}two\\u{2029}three"},
      // Bidirectional marks, embeddings, overrides and isolates.
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u{200e}\\u{200f}"},
      {"txt.\xE2\x80\xAEgpj.exe", "txt.\\u{202e}gpj.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "\\u{2066}x\\u{2067}y\\u{2068}z\\u{2069}"},
      // Neighbours of the escaped ranges pass.
      {"\xC2\xA1\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xC2\xA1\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      // Bytes outside well-formed UTF-8, one escape each.
      {"a\xFF" "b", "a\\xffb"},
      {"\xC0\xAF", "\\xc0\\xaf"},                  // overlong
      {"\xC2", "\\xc2"},                           // truncated at the end
      {"\xE2\x80" "x", "\\xe2\\x80x"},             // truncated before ASCII
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},         // surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x85", "\\x85"},                           // a C1 code as a lone byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.escaped) << "input: " << c.escaped;
  }
}

}  // namespace
}  // namespace pelk
