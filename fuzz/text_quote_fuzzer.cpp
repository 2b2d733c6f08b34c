// The quoting of `q` for plain-text answers. The quoted text is read back: it must be valid UTF-8
// between two quotation marks, escape exactly the characters needs_unicode_escape names (plus the
// short escapes), and decode to the input with every byte that begins no well-formed sequence
// replaced by U+FFFD.
#include "fuzz/fuzz_support.h"
#include "pelk_common/utf8.h"
#include "pages/text_quote.h"

#include <charconv>

namespace {

using pelk::fuzz::require;

// The code points that quote_text's output stands for.
std::u32string unquote(std::string_view quoted) {
  require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "between quotation marks");
  require(pelk::is_valid_utf8(quoted), "valid UTF-8");
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::u32string out;
  for (std::size_t at = 0; at < body.size();) {
    if (body[at] != '\\') {
      auto decoded = pelk::decode_utf8(body, at, pelk::Utf8Replacement::each_byte);
      require(decoded.code_point != '"' && !pelk::needs_unicode_escape(decoded.code_point),
              "a character that needs escaping is escaped", body.substr(at));
      out += decoded.code_point;
      at += decoded.length;
      continue;
    }
    require(at + 1 < body.size(), "no lone backslash at the end");
    char kind = body[at + 1];
    at += 2;
    switch (kind) {
      case '\\': out += U'\\'; break;
      case '"': out += U'"'; break;
      case 't': out += U'\t'; break;
      case 'n': out += U'\n'; break;
      case 'r': out += U'\r'; break;
      case '0': out += U'\0'; break;
      case 'u': {
        require(at < body.size() && body[at] == '{', "\\u{ opens with a brace");
        std::size_t close = body.find('}', at);
        require(close != std::string_view::npos, "\\u{ is closed");
        std::uint32_t code_point = 0;
        auto [end, error] = std::from_chars(body.data() + at + 1, body.data() + close, code_point, 16);
        require(error == std::errc{} && end == body.data() + close, "\\u{} holds hex digits");
        bool short_form = code_point == '\t' || code_point == '\n' || code_point == '\r' || code_point == 0;
        require(pelk::needs_unicode_escape(code_point) && !short_form, "only characters that need it are \\u{}-escaped");
        out += static_cast<char32_t>(code_point);
        at = close + 1;
        break;
      }
      default: pelk::fuzz::fail("unknown escape in quoted text", body.substr(at - 2));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = pelk::fuzz::as_text(data, size);
  std::u32string expected;
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = pelk::decode_utf8(text, at, pelk::Utf8Replacement::each_byte);
    expected += decoded.code_point;
    at += decoded.length;
  }
  require(unquote(pelk::quote_text(text)) == expected, "the quoted text reads back as the input", text);
  return 0;
}
