/*
 * Checks three ways of making text fit to print on a terminal: visible writes controls and bad
 * bytes as escapes, readable_body boils a page down to one line, and terminal_safe_json escapes
 * inside JSON so that it still parses to the same value.
 */
#include "pelk_client/visible_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace pelk::client {
namespace {

TEST(VisibleText, ControlsOverridesAndBadBytesAreShownAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"ünïcödé ✓", "ünïcödé ✓"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "1m", "csi\\u{009b}1m"},
      {"rtl\xe2\x80\xae" "gpj.exe", "rtl\\u{202e}gpj.exe"},
      {"isolate\xe2\x81\xa6", "isolate\\u{2066}"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible(c.text), c.shown) << c.shown;
}

TEST(VisibleText, HtmlPagesAreReducedToTheirTitleOrText) {
  EXPECT_EQ(readable_body("<html><head><title> 502  Bad\nGateway </title></head><body>x</body></html>", "text/html"),
            "502 Bad Gateway");
  // Treated as HTML although it is labelled text/plain: script and style contents are dropped and
  // entities decoded.
  EXPECT_EQ(readable_body("<!DOCTYPE html><body><h1>Down</h1><script>evil()</script><style>p{}</style>"
                          "<p>a &amp; b &lt;c&gt;</p></body>",
                          "text/plain"),
            "Down a & b <c>");
  EXPECT_EQ(readable_body("line one\r\nline\x1b[2J two", "text/plain"), "line one line\\x1b[2J two");
  std::string long_text(1000, 'x');
  EXPECT_EQ(readable_body(long_text, "text/plain", 10), "xxxxxxxxxx...");
}

TEST(VisibleText, JsonKeepsItsMeaningAndLosesWhatATerminalWouldObey) {
  boost::json::value document = {{"name", "a\xe2\x80\xae" "b\xc2\x85"}, {"n", 1}, {"esc", "\x1b"}};
  std::string text = terminal_safe_json(document);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
  EXPECT_EQ(boost::json::parse(text), document) << text;
}

}  // namespace
}  // namespace pelk::client
