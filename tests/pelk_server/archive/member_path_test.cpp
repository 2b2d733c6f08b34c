#include "archive/member_path.h"

#include "archive/archive_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;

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

// Resolving against a real tree: links inside are followed, never out of the root.
TEST(MemberPath, ResolvesThroughLinksButNeverOutOfTheRoot) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root / "real");
  test::write_file(root / "real" / "file", "x");
  fs::create_symlink("real", root / "alias");
  fs::create_symlink("chain2", root / "chain1");
  fs::create_symlink("alias", root / "chain2");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("/etc", root / "absolute");
  fs::create_symlink("real/../..", root / "escape");
  fs::create_symlink("missing", root / "dangling");
  fs::create_symlink("loop", root / "loop");

  struct Case {
    std::string relative;
    bool follow_last;
    std::variant<std::string, std::error_code> expected;
  };
  const std::error_code unsafe = make_error_code(ArchiveErrc::unsafe_member);
  const std::vector<Case> cases = {
      {"real/x", false, "real/x"},
      {"alias/x", false, "real/x"},
      {"alias", false, "alias"},
      {"alias", true, "real"},
      {"chain1/x", false, "real/x"},
      {"real/../alias/y", false, "real/y"},
      {"a/./b//c", false, "a/b/c"},
      {"missing/a/b", true, "missing/a/b"},
      {"dangling/x", false, "missing/x"},
      {"real/file/x", true, "real/file/x"},  // below a file: left for the open to refuse
      {"absolute", false, "absolute"},       // the link itself, not followed
      {"..", false, unsafe},
      {"../x", false, unsafe},
      {"real/../../x", false, unsafe},
      {"up/x", false, unsafe},
      {"absolute", true, unsafe},
      {"absolute/x", false, unsafe},
      {"escape/x", false, unsafe},
      {"loop/x", false, std::error_code(ELOOP, std::system_category())},
  };
  for (const auto& [relative, follow_last, expected] : cases) {
    auto resolved = resolve_inside(root.string(), relative, follow_last);
    if (const auto* path = std::get_if<std::string>(&expected)) {
      ASSERT_TRUE(resolved.has_value()) << relative << ": " << resolved.error().message();
      EXPECT_EQ(*resolved, *path) << relative;
    } else {
      ASSERT_FALSE(resolved.has_value()) << relative << " gave " << *resolved;
      EXPECT_EQ(resolved.error(), std::get<std::error_code>(expected)) << relative;
    }
  }
}

}  // namespace
}  // namespace pelk
