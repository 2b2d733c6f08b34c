#include "pages/file_presentation.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk {
namespace {

TEST(FilePresentation, HumanSizes) {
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

}  // namespace
}  // namespace pelk
