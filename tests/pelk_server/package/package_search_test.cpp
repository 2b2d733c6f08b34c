/*
 * Tests package search: case folding of raw bytes, then the ranking of a package by its directory
 * name, configured name and description against a query. The ranking table builds a new
 * PackageSearch for each row, so rows do not affect one another.
 */
#include "package/package_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelk {
namespace {

TEST(PackageSearch, FoldsLetterCaseOfEveryScriptAndKeepsOtherBytes) {
  // Literals are split where a hex escape is followed by a letter that is also a hex digit;
  // otherwise "\x89C" would be read as one escape.
  EXPECT_EQ(fold_case("ZLib-1.3"), "zlib-1.3");
  EXPECT_EQ(fold_case("\xc3\x89" "COLE"), "\xc3\xa9" "cole");     // É -> é
  EXPECT_EQ(fold_case("\xce\xa3\xce\xa9"), "\xcf\x83\xcf\x89");  // ΣΩ -> σω
  EXPECT_EQ(fold_case("A\xff" "B"), "a\xff" "b");                 // a byte that is no text stays
}

struct RankCase {
  std::optional<std::string> query;
  std::string directory, config_name, description;
  // An empty optional means no match, which is distinct from the rank SearchRank::contains.
  std::optional<SearchRank> expected;
};

TEST(PackageSearch, EveryWordMustMatchAndNamesRankFirst) {
  const std::optional<SearchRank> none;
  // A word found nowhere rules the package out: with "reader" in the description, "json parser"
  // finds no "parser". Spacing is ignored but word order is not, so "a   b" names "a b" exactly
  // while "b a" merely has both words in it.
  const RankCase cases[] = {
      {std::nullopt, "zlib", "zlib", "", SearchRank::contains},
      {"", "zlib", "zlib", "", SearchRank::contains},
      {" \t ", "zlib", "zlib", "", SearchRank::contains},
      {"ZLIB", "zlib", "zlib", "", SearchRank::exact_name},
      {"zlib ", "zlib", "zlib", "", SearchRank::exact_name},
      {"  zlib", "zlib-ng", "zlib-ng", "", SearchRank::name_prefix},
      {"zlib", "minizip", "minizip", "Zip files on top of zlib", SearchRank::contains},
      {"json parser", "fastjson", "fastjson", "A streaming JSON Parser", SearchRank::contains},
      {"json parser", "fastjson", "fastjson", "A streaming JSON reader", none},
      {"parser", "parser", "parser", "", SearchRank::exact_name},
      {"parser", "dir", "Parser", "", SearchRank::exact_name},  // the configured name counts too
      {"pars", "dir", "Parser", "", SearchRank::name_prefix},
      {"parser", "yaml-parser", "yaml-parser", "", SearchRank::contains},
      {"json-dir", "json-dir", "other", "", SearchRank::exact_name},
      {"json", "other-dir", "other", "", none},
      {"\xc3\xa9" "cole", "\xc3\x89" "cole", "x", "", SearchRank::exact_name},
      {"a b", "a b", "x", "", SearchRank::exact_name},
      {"a   b", "a b", "x", "", SearchRank::exact_name},  // words, not spacing
      {"b a", "a b", "x", "", SearchRank::contains},
      {"\xff", "x\xff", "x", "", SearchRank::contains},
      {"\xff", "x\xfe", "x", "", none},
  };
  for (const RankCase& c : cases) {
    SCOPED_TRACE(c.query.value_or("(none)") + " / " + c.directory);
    PackageSearch search(c.query);
    EXPECT_EQ(search.rank(c.directory, c.config_name, c.description), c.expected);
    // A query without words matches everything. The test for a missing query comes first, as
    // c.query may only be dereferenced when it is set; an empty string gives npos as well.
    EXPECT_EQ(search.matches_everything(), !c.query || c.query->find_first_not_of(" \t") == std::string::npos);
  }
}

}  // namespace
}  // namespace pelk
