#include "pelk_client/ignore_rules.h"

#include <gtest/gtest.h>

namespace pelk::client {
namespace {

TEST(GlobMatches, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"a.txt", "a.txt", true},
      {"a.txt", "b.txt", false},
      {"*.log", "x.log", true},
      {"*.log", "dir/x.log", false},  // "*" does not cross "/"
      {"*", "", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "a/bx", false},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "a/x/b", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"[ab]", "[ab]", true},  // no character classes: "[" is literal
      {"[ab]", "a", false},
      {"a/**/b", "a/x/", false},
      {"**", "a/b", true},
      {"*a*b", "xaxb", true},
      {"*a*b", "xaxbx", false},
      {"a*", "a/b", false},
      {"***/x", "a/x", true},
      {"x\\", "x\\", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
}

TEST(IgnoreRules, LastMatchingRuleDecides) {
  IgnoreRules rules;
  rules.add_lines(
      "# comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/top.txt\n"
      "docs/*.md\n"
      "trailing   \n"
      "\\#literal\n"
      "\\!bang\r\n");
  struct Case {
    const char* path;
    bool is_directory;
    bool excluded;
  };
  const Case cases[] = {
      {"a.log", false, true},
      {"sub/a.log", false, true},
      {"keep.log", false, false},
      {"sub/keep.log", false, false},
      {"build", true, true},
      {"src/build", true, true},
      {"build", false, false},  // "build/" names directories only
      {"top.txt", false, true},
      {"sub/top.txt", false, false},  // anchored by the leading "/"
      {"docs/a.md", false, true},
      {"sub/docs/a.md", false, false},  // anchored by the inner "/"
      {"docs/sub/a.md", false, false},
      {"trailing", false, true},
      {"#literal", false, true},
      {"!bang", false, true},
      {"# comment", false, false},
      {"other.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.excludes(c.path, c.is_directory), c.excluded) << c.path;
  }
}

TEST(IgnoreRules, LaterRulesOverrideEarlierOnes) {
  IgnoreRules rules;
  rules.add_lines("!important.log\n");
  rules.add_rule("*.log");  // an --exclude after the file's rules wins
  EXPECT_TRUE(rules.excludes("important.log", false));
  rules.add_rule("!important.log");
  EXPECT_FALSE(rules.excludes("important.log", false));
  EXPECT_TRUE(rules.excludes("other.log", false));
}

TEST(IgnoreRules, EmptyAndCommentOnlyTextsExcludeNothing) {
  for (const char* text : {"", "\n\n", "# only\n#comments", "   \n", "/\n", "!\n"}) {
    IgnoreRules rules;
    rules.add_lines(text);
    EXPECT_FALSE(rules.excludes("anything", false)) << text;
    EXPECT_FALSE(rules.excludes("dir", true)) << text;
  }
}

// Patterns with many stars are matched by moving a set of positions along the path, never by
// trying every split: these finish at once (a backtracking matcher takes minutes on them).
TEST(GlobMatches, ManyStarsTakeLinearTime) {
  const std::string many_a(200, 'a');
  EXPECT_FALSE(glob_matches("*a*a*a*a*a*a*a*a*a*a*a*a*b", many_a));
  EXPECT_TRUE(glob_matches("*a*a*a*a*a*a*a*a*a*a*a*a*", many_a));
  EXPECT_FALSE(glob_matches("**a**a**a**a**a**a**a**a**a**a**a**b", many_a + "/" + many_a));
  EXPECT_FALSE(glob_matches("**/a*/**/a*/**/a*/**/a*/**/b", std::string(100, '/') + many_a));
  IgnoreRules rules;
  rules.add_rule("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(rules.excludes(many_a, false));
}

TEST(IgnoreRules, VersionControlFoldersAreLeftOutByDefault) {
  IgnoreRules rules;
  for (const char* name : {".git", "sub/.git", ".hg", ".svn", ".bzr", "_darcs", "CVS", ".jj"}) {
    EXPECT_TRUE(rules.excludes(name, true)) << name;
  }
  EXPECT_TRUE(rules.excludes("module/.git", false));  // a submodule's .git is a file
  EXPECT_FALSE(rules.excludes(".gitignore", false));
  EXPECT_FALSE(rules.excludes(".github", true));
  rules.add_rule("!.git/");  // the user's own rules can bring it back
  EXPECT_FALSE(rules.excludes(".git", true));
}

TEST(IgnoreRules, GitignoreFilesApplyBelowTheirDirectoryAndPelkRulesWin) {
  IgnoreRules rules;
  rules.add_gitignore("*.o\n/build/\n!keep.o\n", "");
  rules.add_gitignore("!*.o\n/local.txt\n", "vendor");
  rules.add_lines("!build/\n");
  rules.add_rule("secret.o");
  struct Case {
    const char* path;
    bool is_directory;
    bool excluded;
  };
  const Case cases[] = {
      {"main.o", false, true},
      {"src/main.o", false, true},
      {"keep.o", false, false},
      {"vendor/lib.o", false, false},      // the deeper .gitignore wins
      {"vendor/local.txt", false, true},   // anchored to vendor/
      {"local.txt", false, false},
      {"sub/vendor/local.txt", false, false},
      {"build", true, false},              // .pelkignore re-includes over .gitignore
      {"vendor/secret.o", false, true},    // --exclude over every .gitignore
      {"vendorx/local.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.excludes(c.path, c.is_directory), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace pelk::client
