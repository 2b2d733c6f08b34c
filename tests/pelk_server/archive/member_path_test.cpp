#include "archive/member_path.h"


#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelk {
namespace {

TEST(MemberPath, SplitKeepsEmptyComponentsAndJoinTakesAPrefix) {
  EXPECT_EQ(split_components(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_components("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_components("/a"), (std::vector<std::string>{"", "a"}));
  std::vector<std::string> parts{"a", "b", "c"};
  EXPECT_EQ(join_components(parts, 0), "");
  EXPECT_EQ(join_components(parts, 2), "a/b");
  EXPECT_EQ(join_components(parts, 3), "a/b/c");
}

// Member names as an archive may carry them: the normal form they are written under, or none
// when the member is skipped.
TEST(MemberPath, NormalizesOrRefusesHostileNames) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a", "a"},
      {"a/b/c", "a/b/c"},
      {"./a", "a"},
      {"/a", "a"},
      {"///a//b/", "a/b"},
      {"a/./b/.", "a/b"},
      {"./././a", "a"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"/", std::nullopt},
      {"//././/", std::nullopt},
      {"..", std::nullopt},
      {"../a", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../b", std::nullopt},  // harmless, but ".." anywhere is refused
      {"a/../../b", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"a/b/../../..", std::nullopt},
      // Names that only look like dots, and bytes that are not separators, are plain names.
      {"...", "..."},
      {"..a", "..a"},
      {"a..", "a.."},
      {". .", ". ."},
      {" ..", " .."},
      {"a\\..\\b", "a\\..\\b"},
      {"a\nb", "a\nb"},
      {"\x01\x7f\xff", "\x01\x7f\xff"},
      {"caf\xc3\xa9/./x", "caf\xc3\xa9/x"},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(normalize_member_path(raw), expected) << "raw: \"" << raw << "\"";
  }
}

// Link targets read as text against the link's own directory.
TEST(MemberPath, LinkTargetsThatClimbOutAreRefused) {
  struct Case {
    std::string link;
    std::string target;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"l", "x", true},
      {"l", "./x/./y", true},
      {"l", "a/b/../../x", true},
      {"d/l", "..", true},  // the top itself
      {"d/l", "../x", true},
      {"d/e/l", "../../x", true},
      {"l", "", false},
      {"l", "/", false},
      {"l", "/etc/passwd", false},
      {"l", "//x", false},
      {"l", "..", false},
      {"l", "../x", false},
      {"l", "a/../../x", false},  // climbs out in the middle, even if a name follows
      {"l", "x/../..", false},
      {"d/l", "../..", false},
      {"d/l", "x/../../..", false},
      {"d/e/l", "../../../x", false},
  };
  for (const auto& [link, target, inside] : cases) {
    EXPECT_EQ(link_target_stays_inside(link, target), inside) << link << " -> " << target;
  }
}

}  // namespace
}  // namespace pelk
