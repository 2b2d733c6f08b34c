/*
 * Checks the logic behind the package list page without rendering it: the request target is read
 * into a sort and a page number, the page number is turned into a range of the sorted packages,
 * and links are built for the pager. Bad input in the target falls back to the defaults, name
 * order and page 1, instead of failing. The links follow the same defaults in reverse, leaving
 * them out, so that list_options reads back from a link what list_href was given. Sorting works in
 * place on ListedPackage values made in the tests.
 */
#include "pages/package_list_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelk {
namespace {

TEST(PackageList, OptionsFromTheTarget) {
  struct Case {
    std::string target;
    ListSort sort;
    std::size_t page;
  };
  // Sort values are matched in exact letter case. A page has to be a whole positive number that
  // fits, so 0, 2x and the overlong one all give 1. Percent escapes are decoded first: %32 is the
  // digit 2.
  const Case cases[] = {
      {"/packages", ListSort::name, 1},
      {"/packages?sort=date", ListSort::date, 1},
      {"/packages?sort=DATE", ListSort::name, 1},
      {"/packages?sort=name&page=3", ListSort::name, 3},
      {"/packages?q=x&page=2&sort=date", ListSort::date, 2},
      {"/packages?page=0", ListSort::name, 1},
      {"/packages?page=-1", ListSort::name, 1},
      {"/packages?page=2x", ListSort::name, 1},
      {"/packages?page=99999999999999999999999", ListSort::name, 1},
      {"/packages?page=%32", ListSort::name, 2},
  };
  for (const Case& c : cases) {
    ListOptions options = list_options(c.target);
    EXPECT_EQ(options.sort, c.sort) << c.target;
    EXPECT_EQ(options.page, c.page) << c.target;
  }
}

TEST(PackageList, PagesOfAHundred) {
  struct Case {
    std::size_t total, requested;
    ListPage expected;
  };
  // Expected values are number, count, first and end, with first counted from 0 and end one past
  // the last. For 250 packages, page 3 covers 200 up to 250, and a request for page 9 is brought
  // back to 3. An empty list still has one page, with an empty range.
  const Case cases[] = {
      {0, 1, {1, 1, 0, 0}},     {1, 1, {1, 1, 0, 1}},       {100, 1, {1, 1, 0, 100}},
      {101, 2, {2, 2, 100, 101}}, {250, 3, {3, 3, 200, 250}}, {250, 9, {3, 3, 200, 250}},
  };
  for (const Case& c : cases) {
    ListPage page = list_page(c.total, c.requested);
    EXPECT_EQ(page.number, c.expected.number) << c.total << "/" << c.requested;
    EXPECT_EQ(page.count, c.expected.count) << c.total << "/" << c.requested;
    EXPECT_EQ(page.first, c.expected.first) << c.total << "/" << c.requested;
    EXPECT_EQ(page.end, c.expected.end) << c.total << "/" << c.requested;
  }
}

TEST(PackageList, SortByNameOrLatestBuild) {
  auto built = [](std::string directory, std::string name, std::optional<std::string> date) {
    PackageMeta meta;
    // The id is copied before directory is moved from below; after the move its content could not
    // be relied on.
    meta.id = directory;
    meta.latest_build_date = std::move(date);
    return ListedPackage{std::move(directory), std::move(name), "", meta};
  };
  // d2 and d1 share a name, so their directory decides between them. d1 has no metadata at all and
  // d2 has metadata without a build date; both count as never built.
  std::vector<ListedPackage> packages = {
      built("d2", "same", std::nullopt), built("b", "beta", "2024-02-01"),
      ListedPackage{"d1", "same", "", std::nullopt}, built("a", "alpha", "2024-01-01"),
      built("c", "gamma", "2024-02-01"),
  };
  auto order = [&] {
    std::string joined;
    for (const ListedPackage& p : packages) joined += p.directory + " ";
    return joined;
  };
  sort_listed(packages, ListSort::name);
  EXPECT_EQ(order(), "a b c d1 d2 ");
  sort_listed(packages, ListSort::date);
  EXPECT_EQ(order(), "b c a d1 d2 ");  // equal dates by name; never built last
}

TEST(PackageList, NameOrderIgnoresLetterCaseAndPutsTheBestFitsFirst) {
  auto listed = [](std::string directory, SearchRank rank) {
    return ListedPackage{std::move(directory), "x", "", std::nullopt, rank};
  };
  // The name is the same throughout, which leaves rank and directory to decide the order.
  std::vector<ListedPackage> packages = {
      listed("beta", SearchRank::contains),     listed("Zeta", SearchRank::contains),
      listed("alpha", SearchRank::contains),    listed("Alpha", SearchRank::contains),
      listed("parser-x", SearchRank::name_prefix), listed("parser", SearchRank::exact_name),
  };
  sort_listed(packages, ListSort::name);
  std::string order;
  for (const ListedPackage& p : packages) order += p.directory + " ";
  EXPECT_EQ(order, "parser parser-x Alpha alpha beta Zeta ");  // equal when folded: by bytes
}

TEST(PackageList, DateOrderReadsTimesAndPutsOtherTextLast) {
  auto built = [](std::string directory, std::optional<std::string> date) {
    PackageMeta meta;
    meta.latest_build_date = std::move(date);
    return ListedPackage{std::move(directory), "x", "", meta, SearchRank::exact_name};
  };
  std::vector<ListedPackage> packages = {
      built("never", std::nullopt),
      built("yesterday", "yesterday"),
      built("utc", "2024-05-01T10:00:00Z"),
      built("east", "2024-05-01T11:30:00+02:00"),  // 09:30 UTC: older than "utc"
      built("day", "2024-04-30"),
      built("broken", "2024-02-30T00:00:00Z"),
      built("newest", "2025-01-01 00:00:00.5"),
  };
  sort_listed(packages, ListSort::date);
  std::string order;
  for (const ListedPackage& p : packages) order += p.directory + " ";
  EXPECT_EQ(order, "newest utc east day yesterday broken never ");
}

TEST(PackageList, LinksLeaveOutDefaults) {
  // An empty query is left out just like an absent one. In a kept query the space becomes %20 and
  // the ampersand %26, since a bare ampersand would start a new parameter.
  EXPECT_EQ(list_href(std::nullopt, ListSort::name, 1), "/packages");
  EXPECT_EQ(list_href(std::string(""), ListSort::date, 1), "/packages?sort=date");
  EXPECT_EQ(list_href(std::string("a b&c"), ListSort::name, 2), "/packages?q=a%20b%26c&page=2");
}

// The pager numbers the first and last page and two either side of the current one; "…" stands
// for the pages between them that it leaves out. "[n]" is the current page.
TEST(PackageList, PagerNumbersThePagesAroundTheCurrentOne) {
  struct Case {
    std::size_t number;
    std::size_t count;
    std::string shown;
  };
  // A gap that would hide a single page shows that page instead: for page 5 of 10 the window is 3
  // to 7, and 2 is written out, while 8 and 9 collapse. One page alone gives no links.
  const Case cases[] = {
      {1, 1, ""},
      {1, 2, "[1] 2"},
      {2, 3, "1 [2] 3"},
      {1, 10, "[1] 2 3 … 10"},
      {5, 10, "1 2 3 4 [5] 6 7 … 10"},
      {6, 10, "1 … 4 5 [6] 7 8 9 10"},
      {10, 10, "1 … 8 9 [10]"},
      {4, 7, "1 2 3 [4] 5 6 7"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& item : pager_links(std::string("x"), ListSort::date, c.number, c.count)) {
      const boost::json::object& link = item.as_object();
      if (!shown.empty()) shown += ' ';
      // The gap flag is read first and the loop moves on, so number, current and href are asked of
      // page links only.
      if (link.at("gap").as_bool()) {
        shown += "…";
        continue;
      }
      const std::string number = std::to_string(link.at("number").as_uint64());
      shown += link.at("current").as_bool() ? "[" + number + "]" : number;
      // The link has to keep the query and the sort, or moving to another page would change the
      // list.
      EXPECT_EQ(link.at("href").as_string(), list_href(std::string("x"), ListSort::date, link.at("number").as_uint64()));
    }
    EXPECT_EQ(shown, c.shown) << c.number << " of " << c.count;
  }
}

}  // namespace
}  // namespace pelk
