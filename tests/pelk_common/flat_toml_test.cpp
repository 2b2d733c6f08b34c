#include "pelk_common/flat_toml.h"

#include "pelk_common/toml_library.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk {
namespace {

// The general reader's view of a document, in the flat reader's terms; nullopt when it has any
// other shape or fails to parse. Keys are sorted in both forms before comparing.
std::optional<std::string> general_reading(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  auto describe_table = [](const toml::table& table) -> std::optional<std::string> {
    std::string shown = "{";
    for (const auto& [key, node] : table) {
      const auto* text = node.as_string();
      if (text == nullptr) return std::nullopt;
      shown += std::string(key.str()) + "=" + text->get() + ";";
    }
    return shown + "}";
  };
  std::string shown;
  toml::table root_strings;
  for (const auto& [key, node] : document) {
    if (node.is_string()) {
      root_strings.insert(key, *node.as_string());
    } else if (const auto* array = node.as_array(); array != nullptr && array->is_array_of_tables()) {
      shown += std::string(key.str()) + "[";
      for (const auto& element : *array) {
        auto table = describe_table(*element.as_table());
        if (!table) return std::nullopt;
        shown += *table;
      }
      shown += "]";
    } else {
      return std::nullopt;
    }
  }
  auto root = describe_table(root_strings);
  return *root + shown;
}

std::string flat_reading(const FlatDocument& document) {
  auto describe_table = [](const FlatTable& table) {
    auto strings = table.strings;
    std::sort(strings.begin(), strings.end());
    std::string shown = "{";
    for (const auto& [key, value] : strings) shown += std::string(key) + "=" + std::string(value) + ";";
    return shown + "}";
  };
  std::string shown = describe_table(document.root);
  auto arrays = document.table_arrays;
  std::sort(arrays.begin(), arrays.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const FlatTableArray& array : arrays) {
    shown += std::string(array.name) + "[";
    for (const FlatTable& table : array.tables) shown += describe_table(table);
    shown += "]";
  }
  return shown;
}

TEST(FlatTomlTest, AcceptedDocumentsReadAsTheGeneralReaderReadsThem) {
  const std::string accepted[] = {
      "",
      "\n\n",
      "name = \"pkg\"",
      "name = \"pkg\"\n",
      "  name\t=\t\"pkg\"  # trailing comment\n",
      "# only a comment",
      "name = \"\"\n",
      "name = \"d\xC3\xA9j\xC3\xA0 vu \xF0\x9F\x93\xA6\"\n# comment with \xE2\x9C\x93 and\ttab\n",
      "name = \"x\"\ndescription = \"it's # not a comment\"\nremote_url = \"https://e.org/x.git\"\n",
      "Name-2_b = \"case and digits\"\n1234 = \"numeric bare key\"\n",
      "name = \"x\"\n[[binaries]]\nname = \"a\"\npath = \"bin/a\"\n\n[[binaries]] # second\nname = \"b\"\npath = \"bin/b\"\n",
      "[[binaries]]\n[[other]]\nkey = \"v\"\n[[binaries]]\nname = \"a\"\n",
      "id = \"demo\"\nlatest_build_date = \"2026-12-01\"\nlatest_build_status = \"success\"\nlatest_build_id = \"41\"\n",
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    auto flat = read_flat_toml(text);
    ASSERT_TRUE(flat.has_value());
    auto general = general_reading(text);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(flat_reading(*flat), *general);
  }
}

TEST(FlatTomlTest, DeclinesEveryOtherShapeAndEveryFault) {
  const std::string declined[] = {
      // valid TOML of other shapes: the general reader reads them
      "name = 'literal'\n",
      "name = \"with \\\"escape\\\"\"\n",
      "name = \"\"\"multi\nline\"\"\"\n",
      "\"quoted key\" = \"x\"\n",
      "a.b = \"dotted\"\n",
      "version = 1\n",
      "flag = true\n",
      "list = [\"a\", \"b\"]\n",
      "inline = { a = \"b\" }\n",
      "[table]\nkey = \"v\"\n",
      "[[ binaries ]]\n",
      "name = \"x\"\r\n",
      "\xEF\xBB\xBFname = \"bom\"\n",
      "na\xC3\xA9me = \"unicode key\"\n",
      // faults
      "name = \"x\"\nname = \"y\"\n",
      "[[b]]\nk = \"1\"\nk = \"2\"\n",
      "binaries = \"x\"\n[[binaries]]\n",
      "name = \"unterminated\n",
      "name = \"a\" trailing\n",
      "name = \"x\" [[binaries]]\n",
      "name\n",
      "= \"no key\"\n",
      "name = \"ctl\x01\"\n",
      "name = \"del\x7F\"\n",
      "# comment with ctl \x1B\n",
      std::string("name = \"nul\0\"\n", 14),
      "name = \"\xC0\xAF overlong\"\n",
      "name = \"\xED\xA0\x80 surrogate\"\n",
      "[[binaries]\n",
  };
  for (const std::string& text : declined) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_flat_toml(text).has_value());
  }
}

TEST(FlatTomlTest, LongTablesGoToTheGeneralReader) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += "k" + std::to_string(i) + " = \"v\"\n";
  EXPECT_TRUE(read_flat_toml(text).has_value());
  text += "k64 = \"v\"\n";
  EXPECT_FALSE(read_flat_toml(text).has_value());
}

}  // namespace
}  // namespace pelk
