#include "pelk_common/toml_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelk {
namespace {

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

struct NestingCase {
  const char* label;
  std::string text;
  std::size_t max_nesting;
  std::optional<std::pair<std::size_t, std::size_t>> refused_at;  // line, column; none: accepted
};

TEST(TomlDocument, NestingGuardCountsKeysHeadersAndOpenValues) {
  const std::vector<NestingCase> cases = {
      {"dotted key at the limit", "a" + repeated(".a", 8) + " = 1\n", 8, std::nullopt},
      // The ninth dot stands at byte 18 of the line.
      {"dotted key past the limit", "a" + repeated(".a", 9) + " = 1\n", 8, std::pair{1u, 18u}},
      {"header path at the limit", "[a" + repeated(".a", 8) + "]\n", 8, std::nullopt},
      {"header path past the limit", "x = 1\n[a" + repeated(".a", 9) + "]\n", 8, std::pair{2u, 19u}},
      {"arrays at the limit", "x = " + repeated("[", 8) + repeated("]", 8) + "\n", 8, std::nullopt},
      {"arrays past the limit", "x = " + repeated("[", 9) + repeated("]", 9) + "\n", 8, std::pair{1u, 13u}},
      {"inline tables past the limit", "x = " + repeated("{a=", 9) + "1" + repeated("}", 9), 8,
       std::pair{1u, 29u}},
      {"header path and key add up", "[h.h.h]\nk.k.k = 1\n", 3, std::pair{2u, 4u}},
      {"header path and key within the limit", "[h.h.h]\nk.k.k = 1\n", 4, std::nullopt},
      {"a new header starts over", "[h.h.h]\n[g]\nk.k.k = 1\n", 3, std::nullopt},
      {"closed values give their levels back", "x = [[1]]\ny = [[2]]\nz = [[3]]\n", 2, std::nullopt},
      {"strings and comments do not count",
       "s = \"" + repeated(".[{", 50) + "\"\nt = '" + repeated(".", 50) + "'\nu = \"\"\"\n" +
           repeated("[.", 50) + "\n\"\"\"\n# " + repeated("{.", 50) + "\n",
       1, std::nullopt},
  };
  for (const NestingCase& c : cases) {
    auto document = parse_toml_document(c.text, c.max_nesting);
    if (!c.refused_at) {
      EXPECT_TRUE(document.has_value()) << c.label << ": " << (document ? "" : document.error().description);
      continue;
    }
    ASSERT_FALSE(document.has_value()) << c.label;
    EXPECT_EQ(document.error().kind, TomlError::Kind::too_deep) << c.label;
    EXPECT_EQ(document.error().description,
              "Error while parsing document: nesting deeper than " + std::to_string(c.max_nesting) + " levels")
        << c.label;
    EXPECT_EQ(document.error().line, c.refused_at->first) << c.label;
    EXPECT_EQ(document.error().column, c.refused_at->second) << c.label;
  }
}

TEST(TomlDocument, HugeNestingIsRefusedWithoutReachingTheReader) {
  for (const std::string& text : {"k" + repeated(".k", 200'000) + " = 1\n", "[k" + repeated(".\"k\"", 200'000) + "]\n",
                                  "x = " + repeated("[", 200'000)}) {
    auto document = parse_toml_document(text, 1024);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().kind, TomlError::Kind::too_deep);
  }
}

TEST(TomlDocument, ParseErrorsBecomeValuesWithTheirPosition) {
  struct Case {
    std::string text;
    std::size_t line;
  };
  // Characters outside strings where the reader looks for blanks: e-acute (U+00E9), U+2E80 and
  // U+FE10, from the three ranges where toml++ 3.3 alone would reach undefined behaviour; and a
  // table header without a key, which toml++'s own assertion would abort on.
  for (const Case& c : {Case{"a = \n", 1}, Case{"x = 1\ny = ]\n", 2}, Case{"x = 1\nx = 2\n", 2},
                        Case{"x = 1\n[ = 8\n", 2}, Case{"[[ = 8]]\n", 1},
                        Case{"s = \"\xff\"\n", 1}, Case{"a = \xc3\xa9\n", 1}, Case{"x = 1\ny = \xe2\xba\x80\n", 2},
                        Case{"a = \"x\" \xef\xb8\x90\n", 1}}) {
    auto document = parse_toml_document(c.text, 16);
    ASSERT_FALSE(document.has_value()) << c.text;
    EXPECT_EQ(document.error().kind, TomlError::Kind::syntax) << c.text;
    EXPECT_FALSE(document.error().description.empty()) << c.text;
    EXPECT_EQ(document.error().line, c.line) << c.text;
    EXPECT_GE(document.error().column, 1u) << c.text;
  }
}

TEST(TomlDocument, ValidDocumentsComeBackAsTables) {
  auto document = parse_toml_document("a.b = 1\n[t]\ns = \"x.y\"\nlist = [[1], [2]]\n", 4);
  ASSERT_TRUE(document.has_value()) << document.error().description;
  EXPECT_EQ((*document)["a"]["b"].value<std::int64_t>(), 1);
  EXPECT_EQ((*document)["t"]["s"].value<std::string>(), "x.y");
  EXPECT_EQ((*document)["t"]["list"][1][0].value<std::int64_t>(), 2);

  auto unicode_key = parse_toml_document("\xc3\xa9 = 1\n", 4);  // a bare key of TOML 1.1
  ASSERT_TRUE(unicode_key.has_value()) << unicode_key.error().description;
  EXPECT_EQ((*unicode_key)["\xc3\xa9"].value<std::int64_t>(), 1);
}

}  // namespace
}  // namespace pelk
