/*
 * Checks how a file is presented from its name, its size and its bytes: the size text, the
 * highlighting language, whether it previews as an image or counts as Markdown, and whether its
 * content is text and in which encoding. The tests are tables of inputs and expected results for
 * free functions, with no shared state and nothing read from disk. detect_text_encoding and
 * decode_text work as a pair: the encoding the first finds is what the second needs to turn the
 * bytes into UTF-8.
 */
#include "pages/file_presentation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelk {
namespace {

TEST(FilePresentation, HumanSizes) {
  // The unit is chosen from the exact count, before rounding: 1048575 / 1024 = 1023.999 shows as
  // 1024 KiB, not as 1.0 MiB. From KiB up, one decimal is kept below 100, so 102348 / 1024 =
  // 99.949 gives 99.9 while 123456 / 1024 = 120.56 gives 121.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {102348, "99.9 KiB"},
      {102350, "100 KiB"},  // 99.95 would show as "100.0": shown without the decimal
      {123456, "121 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {5ull << 40, "5.0 TiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(human_size(bytes), shown) << bytes;
}

TEST(FilePresentation, LanguageByNameThenExtension) {
  // A known whole name wins over the extension: CMakeLists.txt is cmake although .txt has no
  // language. Extensions match in either letter case, and an empty string means no language.
  const std::pair<std::string, std::string> cases[] = {
      {"main.c", "c"},          {"Widget.HPP", "cpp"},      {"Makefile", "makefile"},
      {"CMakeLists.txt", "cmake"}, {"notes.txt", ""},       {"Pelk.toml", "ini"},
      {"script.py", "python"},  {"archive.tar.gz", ""},     {".bashrc", ""},
      {"README", ""},           {"x.", ""},                  {"index.HTML", "xml"},
  };
  for (const auto& [name, language] : cases) EXPECT_EQ(highlight_language(name), language) << name;
}

TEST(FilePresentation, TextIsWellFormedUtf8WithoutNul) {
  struct Case {
    std::string bytes;
    // False when bytes is only the first part of the file; a character cut off at the end is then
    // accepted, while a wrong byte earlier still is not.
    bool whole_file;
    bool text;
  };
  const Case cases[] = {
      {"", true, true},
      {"plain\n", true, true},
      {"caf\xc3\xa9", true, true},
      {std::string("a\0b", 3), true, false},
      {"caf\xe9", true, false},             // Latin-1
      {"\xc3", true, false},                // cut off, and the file ends there
      {"\xc3", false, true},                // cut off by the prefix: the file goes on
      {"ab\xe2\x82", false, true},          // three-byte character, two bytes seen
      {"ab\xf0\x9f\x98", false, true},      // four-byte character, three bytes seen
      {"ab\x82", false, false},             // a continuation byte with no lead
      {"\xc0\xaf", false, false},           // overlong
      {"\xed\xa0\x80", true, false},        // surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_text(c.bytes, c.whole_file), c.text) << testing::PrintToString(c.bytes) << c.whole_file;
  }
}

TEST(FilePresentation, TextEncodingsAreDetectedAndRead) {
  struct Case {
    std::string bytes;
    bool whole_file;
    std::optional<TextEncoding> encoding;
    std::string text;  // as read, when text
  };
  const std::optional<TextEncoding> binary;
  // Bytes that are not valid UTF-8 can fall back to latin1, where 0x80 reads as the euro sign. The
  // UTF-16 pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A byte order mark is
  // left out of the text; without one, the side the NUL bytes fall on tells the byte order. Texts
  // holding NUL need their explicit length, or the string would end at the first one.
  const Case cases[] = {
      {"plain\n", true, TextEncoding::utf8, "plain\n"},
      {"caf\xc3\xa9", true, TextEncoding::utf8, "caf\xc3\xa9"},
      {"caf\xe9 \x80 \x9f", true, TextEncoding::latin1, "caf\xc3\xa9 \xe2\x82\xac \xc5\xb8"},
      {"caf\xe9\x01", true, binary, ""},  // a control character: no text
      {std::string("\xFF\xFE" "a\0\xE9\0", 6), true, TextEncoding::utf16le, "a\xc3\xa9"},
      {std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8), true, TextEncoding::utf16be, "a\xf0\x9f\x98\x80"},
      {std::string("a\0b\0\n\0", 6), true, TextEncoding::utf16le, "ab\n"},
      {std::string("\0a\0b", 4), true, TextEncoding::utf16be, "ab"},
      {std::string("\xFF\xFE" "a\0\x00\xDC", 6), true, TextEncoding::utf16le, "a\xef\xbf\xbd"},  // a lone surrogate
      {std::string("\xFF\xFE" "a\0b", 5), false, TextEncoding::utf16le, "a\xef\xbf\xbd"},  // cut in a character
      {std::string("\x7f" "ELF\0\0\x01", 7), true, binary, ""},
      {std::string("a\0\0\0", 4), true, binary, ""},
      {std::string("\x1f\x8b\x08\0\0\0\0\0", 8), true, binary, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::optional<TextEncoding> encoding = detect_text_encoding(c.bytes, c.whole_file);
    ASSERT_EQ(encoding, c.encoding);
    if (encoding) {
      EXPECT_EQ(decode_text(c.bytes, *encoding), c.text);
    }
  }
}

TEST(FilePresentation, ImagesAndMarkdownByName) {
  for (const char* name : {"logo.svg", "Photo.JPG", "a.b.png", "x.webp", "favicon.ico"}) {
    EXPECT_TRUE(is_previewable_image_name(name)) << name;
  }
  // The extension has to come last and needs a name before it, so image.png.txt and .png are both
  // refused.
  for (const char* name : {"svg", ".png", "image.png.txt", "notes.md"}) {
    EXPECT_FALSE(is_previewable_image_name(name)) << name;
  }
  for (const char* name : {"README.md", "guide.MARKDOWN", "x.mdown", "y.mkd"}) {
    EXPECT_TRUE(is_markdown_file_name(name)) << name;
  }
  for (const char* name : {"md", ".md", "README", "notes.mdx"}) {
    EXPECT_FALSE(is_markdown_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace pelk
