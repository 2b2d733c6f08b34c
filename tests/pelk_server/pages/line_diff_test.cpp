// The line diff: its script turns the earlier lines into the later ones, is as short as an edit
// script can be (checked against a longest-common-subsequence table on small pairs drawn from a
// few distinct lines, where lines repeat and runs of changes overlap), and gives up past its bound.

#include "pages/line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pelk {
namespace {

using Lines = std::vector<std::string_view>;

// The fewest lines removed and added that turn `a` into `b`: both lengths less twice the LCS.
std::size_t fewest_edits(const Lines& a, const Lines& b) {
  std::vector<std::vector<std::size_t>> common(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  return a.size() + b.size() - 2 * common[0][0];
}

// Checks that `edits` walks both sides in order, every line once, equal where it says so; returns
// the number of lines removed and added.
std::size_t checked_edit_count(const std::vector<LineEdit>& edits, const Lines& a, const Lines& b) {
  std::size_t x = 0, y = 0, count = 0;
  for (const LineEdit& edit : edits) {
    if (edit.kind != LineEdit::Kind::added) {
      EXPECT_EQ(edit.before, x);
    }
    if (edit.kind != LineEdit::Kind::removed) {
      EXPECT_EQ(edit.after, y);
    }
    if (edit.kind == LineEdit::Kind::same) {
      EXPECT_LT(x, a.size());
      EXPECT_LT(y, b.size());
      if (x < a.size() && y < b.size()) {
        EXPECT_EQ(a[x], b[y]);
      }
      ++x, ++y;
    } else if (edit.kind == LineEdit::Kind::removed) {
      ++x, ++count;
    } else {
      ++y, ++count;
    }
  }
  EXPECT_EQ(x, a.size());
  EXPECT_EQ(y, b.size());
  return count;
}

TEST(LineDiff, SplitsAtNewlinesKeepingALastLineWithoutOne) {
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a"), Lines{"a"});
  EXPECT_EQ(split_lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r\nb"), (Lines{"a\r", "b"}));
}

TEST(LineDiff, GivesTheShortestScriptForRandomPairs) {
  const std::vector<std::string> pool = {"a", "b", "c", "d", ""};
  std::mt19937 random(20270102);
  for (int round = 0; round < 3000; ++round) {
    Lines a, b;
    const std::size_t a_size = random() % 14, b_size = random() % 14;
    for (std::size_t i = 0; i < a_size; ++i) a.push_back(pool[random() % pool.size()]);
    for (std::size_t i = 0; i < b_size; ++i) b.push_back(pool[random() % pool.size()]);
    SCOPED_TRACE(round);
    auto edits = diff_lines(a, b, 100);
    ASSERT_TRUE(edits.has_value());
    EXPECT_EQ(checked_edit_count(*edits, a, b), fewest_edits(a, b));
  }
}

TEST(LineDiff, GivesUpPastItsBoundAndNotAtIt) {
  std::vector<std::string> before, after;
  for (int i = 0; i < 3000; ++i) {
    before.push_back("old " + std::to_string(i));
    after.push_back(i % 100 == 0 ? "new " + std::to_string(i) : "old " + std::to_string(i));
  }
  const Lines a(before.begin(), before.end()), b(after.begin(), after.end());
  // 30 lines changed: 60 edits.
  auto within = diff_lines(a, b, 60);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(checked_edit_count(*within, a, b), 60u);
  EXPECT_FALSE(diff_lines(a, b, 59).has_value());
  // Every line different: far past the bound, given up on.
  const Lines other(after.begin(), after.begin() + 1);
  EXPECT_FALSE(diff_lines(a, Lines{}, 2000).has_value());
  EXPECT_TRUE(diff_lines(a, Lines{}, 3000).has_value());
  EXPECT_FALSE(diff_lines(a, other, 100).has_value());
}

}  // namespace
}  // namespace pelk
