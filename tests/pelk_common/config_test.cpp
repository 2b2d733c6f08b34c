#include "pelk_common/config.h"

#include "pelk_common/utf8.h"

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace pelk {
namespace {

using ::testing::HasSubstr;

std::string parsed_json(std::string_view text) {
  auto config = parse_pelk_config(text);
  if (!config) return "error: " + config.error();
  return boost::json::serialize(to_json(*config));
}

struct AcceptedCase {
  const char* label;
  std::string text;
  std::string json;
};

TEST(PelkConfigTest, AcceptedDocumentsAndTheirJson) {
  const AcceptedCase cases[] = {
      {"only name", "name = \"pkg\"\n",
       R"({"name":"pkg","description":null,"remote_url":null,"binaries":[]})"},
      {"every field, array of tables in file order",
       "name = \"pkg\"\ndescription = \"A tool\"\nremote_url = \"https://example.org/x.git\"\n"
       "[[binaries]]\nname = \"c\"\npath = \"bin/c\"\n"
       "[[binaries]]\nname = \"a\"\npath = \"bin/a\"\n"
       "[[binaries]]\nname = \"b\"\npath = \"bin/b\"\n",
       R"({"name":"pkg","description":"A tool","remote_url":"https://example.org/x.git",)"
       R"("binaries":[{"name":"c","path":"bin/c"},{"name":"a","path":"bin/a"},{"name":"b","path":"bin/b"}]})"},
      {"two-string arrays and inline tables mixed",
       "name = \"p\"\nbinaries = [[\"tool\", \"bin/tool\"], {path = \"p2\", name = \"n2\"}]\n",
       R"({"name":"p","description":null,"remote_url":null,)"
       R"("binaries":[{"name":"tool","path":"bin/tool"},{"name":"n2","path":"p2"}]})"},
      {"unknown keys at every level are ignored",
       "version = 3\nname = \"p\"\n[extra]\nnested = { deep = [1, 2] }\n"
       "[[binaries]]\nname = \"b\"\npath = \"x\"\nmode = 0o755\n",
       R"({"name":"p","description":null,"remote_url":null,"binaries":[{"name":"b","path":"x"}]})"},
      {"empty strings, escapes and non-ASCII text",
       "name = \"\"\ndescription = \"caf\\u00e9 \\\"q\\\" \\\\ \\t\"\nremote_url = ''\n",
       R"({"name":"","description":"café \"q\" \\ \t","remote_url":"","binaries":[]})"},
      {"TOML 1.1: newline in inline table and \\e escape",
       "name = \"a\\e\"\nbinaries = [{ name = \"n\",\n path = \"p\", }]\n",
       R"({"name":"a\u001b","description":null,"remote_url":null,"binaries":[{"name":"n","path":"p"}]})"},
      {"empty binaries array", "name = \"p\"\nbinaries = []\n",
       R"({"name":"p","description":null,"remote_url":null,"binaries":[]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed_json(c.text), c.json) << c.label;
  }
}

struct RejectedCase {
  const char* label;
  std::string text;
  std::string error_part;
};

TEST(PelkConfigTest, RejectedDocumentsNameTheReason) {
  const RejectedCase cases[] = {
      {"empty file", "", "missing field `name`"},
      {"no name", "description = \"d\"\n", "missing field `name`"},
      {"name as integer", "name = 5\n", "invalid type: integer `5`, expected a string for key `name`"},
      {"description as boolean", "name = \"p\"\ndescription = true\n",
       "invalid type: boolean `true`, expected a string for key `description`"},
      {"remote_url as table", "name = \"p\"\n[remote_url]\nx = 1\n",
       "invalid type: table, expected a string for key `remote_url`"},
      {"name as date", "name = 1979-05-27\n", "invalid type: date `1979-05-27`"},
      {"binaries as table", "name = \"p\"\n[binaries]\nname = \"b\"\npath = \"x\"\n",
       "invalid type: table, expected an array for key `binaries`"},
      {"binary without path among complete ones",
       "name = \"p\"\n[[binaries]]\nname = \"a\"\npath = \"x\"\n[[binaries]]\nname = \"b\"\n",
       "missing field `path` in `binaries[1]`"},
      {"binary without name", "name = \"p\"\nbinaries = [{path = \"x\"}]\n", "missing field `name`"},
      {"binary name as integer", "name = \"p\"\nbinaries = [{name = 1, path = \"x\"}]\n",
       "expected a string for key `binaries[0].name`"},
      {"binary as string", "name = \"p\"\nbinaries = [\"tool\"]\n",
       "invalid type: string 'tool', expected a table or an array of two strings"},
      {"binary as three strings", "name = \"p\"\nbinaries = [[\"a\", \"b\", \"c\"]]\n",
       "invalid length 3, expected an array of two strings"},
      {"binary as one string", "name = \"p\"\nbinaries = [[\"a\"]]\n", "invalid length 1"},
      {"binary pair with integer", "name = \"p\"\nbinaries = [[\"a\", 2]]\n",
       "invalid type: integer `2`, expected a string for key `binaries[0][1]`"},
      {"repeated key", "name = \"p\"\nname = \"q\"\n", "cannot redefine existing string 'name' at line 2"},
      {"syntax error with position", "name = \"p\"\nb = \n", "expected value, saw '\\n' at line 2, column 5"},
  };
  for (const auto& c : cases) {
    auto config = parse_pelk_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.label;
    EXPECT_THAT(config.error(), HasSubstr(c.error_part)) << c.label;
  }
}

// Inputs built to hurt the reader: each must end in a value or an error, never in a crash.
TEST(PelkConfigTest, HostileDocumentsEndInAnErrorOrAValue) {
  constexpr std::size_t kDeep = 100'000;
  std::string inline_tables = "name = \"p\"\nx = ";
  for (std::size_t i = 0; i < kDeep; ++i) inline_tables += "{a=";
  inline_tables += "1" + std::string(kDeep, '}') + "\n";
  std::string dotted_key = "name = \"p\"\nx";
  for (std::size_t i = 0; i < kDeep; ++i) dotted_key += ".a";
  dotted_key += " = 1\n";
  std::string dotted_header = "name = \"p\"\n[x";
  for (std::size_t i = 0; i < kDeep; ++i) dotted_header += ".\"a\"";
  dotted_header += "]\n";
  std::string header_and_key = "name = \"p\"\n[h";
  for (int i = 0; i < 200; ++i) header_and_key += ".a";
  header_and_key += "]\nk";
  for (int i = 0; i < 200; ++i) header_and_key += ".b";
  header_and_key += " = 1\n";
  std::string huge_name(1 << 20, 'n');

  struct Case {
    const char* label;
    std::string text;
    std::string error_part;  // empty: the document is accepted
  };
  const Case cases[] = {
      {"arrays nested 100,000 deep", "name = \"p\"\nx = " + std::string(kDeep, '[') + std::string(kDeep, ']'),
       "nesting deeper than 256 levels"},
      {"inline tables nested 100,000 deep", inline_tables, "nesting deeper than 256 levels"},
      {"dotted key of 100,000 parts", dotted_key, "nesting deeper than 256 levels at line 2"},
      {"table header of 100,000 quoted parts", dotted_header, "nesting deeper than 256 levels"},
      {"header path plus dotted key beyond the limit", header_and_key, "nesting deeper than 256"},
      {"unclosed brackets", "name = \"p\"\nx = " + std::string(kDeep, '['), "nesting deeper"},
      {"closing brackets only", "name = \"p\"\nx = " + std::string(kDeep, ']'), "Error while parsing"},
      {"invalid UTF-8 in a string", "name = \"\xff\xfe\"\n", "invalid utf-8"},
      {"invalid UTF-8 in a comment", "name = \"p\" # \xc0\xaf\n", "invalid utf-8"},
      {"NUL byte", std::string("name = \"p\0\"\n", 12), "Error while parsing"},
      {"huge integer", "name = \"p\"\nv = " + std::string(100'000, '9') + "\n", "numeric value too long"},
      {"huge exponent", "name = \"p\"\nv = 1e99999\n", "could not be interpreted as a value"},
      {"huge string", "name = \"" + huge_name + "\"\n", ""},
      {"brackets inside strings do not count",
       "name = \"" + std::string(1000, '[') + "\"\nd = '''" + std::string(1000, '{') + "'''\n# " +
           std::string(1000, '[') + "\n",
       ""},
      {"deep but allowed arrays", "name = \"p\"\nx = " + std::string(200, '[') + std::string(200, ']') + "\n", ""},
  };
  for (const auto& c : cases) {
    auto config = parse_pelk_config(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(config.has_value()) << c.label << ": " << (config ? "" : config.error());
    } else {
      ASSERT_FALSE(config.has_value()) << c.label;
      EXPECT_THAT(config.error(), HasSubstr(c.error_part)) << c.label;
      EXPECT_TRUE(is_valid_utf8(config.error())) << c.label;
      EXPECT_LT(config.error().size(), 1000u) << c.label;
    }
  }
  auto huge = parse_pelk_config("name = \"" + huge_name + "\"\n");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->name, huge_name);
}

TEST(PelkConfigTest, WrongTypeErrorsShowLongValuesShortened) {
  auto config = parse_pelk_config("name = \"p\"\nbinaries = [\"" + std::string(10'000, 'x') + "\"]\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error(), HasSubstr("xxx..., expected"));
  EXPECT_LT(config.error().size(), 300u);
}

TEST(TomlStringsTest, ReadsListedStringKeysAndIgnoresOthers) {
  auto values = parse_toml_strings("id = \"x\"\nother = 5\n[t]\nid = 1\n", {"id", "missing"});
  ASSERT_TRUE(values.has_value()) << values.error();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], "x");
  EXPECT_EQ((*values)[1], std::nullopt);

  auto wrong = parse_toml_strings("id = 7\n", {"id"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error(), HasSubstr("invalid type: integer `7`, expected a string for key `id`"));
}

}  // namespace
}  // namespace pelk
