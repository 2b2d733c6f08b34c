#pragma once
// The package list's order and pages: what `?sort=` and `?page=` ask for, the order of the listed
// packages, the slice a page shows and the links between pages. Values that do not parse fall back
// to name order and the first page; a page past the end shows the last.

#include "package/model.h"
#include "package/package_search.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

enum class ListSort { name, date };

struct ListOptions {
  ListSort sort = ListSort::name;
  std::size_t page = 1;  // from 1
};

inline constexpr std::size_t kPackagesPerPage = 100;

// The options of a request target ("/packages?q=x&sort=date&page=2").
ListOptions list_options(std::string_view target);

// What the list shows of one package.
struct ListedPackage {
  std::string directory;  // links use it: the configured name may differ
  std::string name;
  std::string description;
  std::optional<PackageMeta> meta;  // none: no readable Package.toml, never built as far as we know
  SearchRank rank = SearchRank::contains;  // how well it fits the search
};

// The build fields of DATA/repos/NAME/Package.toml; a missing or unreadable one counts as no build
// yet (the package page is where such a package fails).
std::optional<PackageMeta> read_build_fields(std::string_view name);

// Name order: the best fits of the search first (SearchRank), then by directory name ignoring
// letter case, then by its bytes. Date order: the latest build first, as times (so zones and
// fractions compare right), then builds whose dates are no time we read (as text), then packages
// never built, each group in name order; the search's rank does not count there.
void sort_listed(std::vector<ListedPackage>& packages, ListSort sort);
// The same order as the indexes of `packages`, for lists that keep more beside each package.
std::vector<std::size_t> listed_order(const std::vector<ListedPackage>& packages, ListSort sort);

// The page `requested` of `total` packages: its number (clamped to the pages there are), the
// number of pages (at least 1) and the slice [first, end) it shows.
struct ListPage {
  std::size_t number = 1;
  std::size_t count = 1;
  std::size_t first = 0;
  std::size_t end = 0;
};
ListPage list_page(std::size_t total, std::size_t requested);

// The numbered links of a pager for page `number` of `count`: the first and the last page, and
// those within two of `number`, each {number, href, current}; a {gap: true} item stands for two or
// more pages left out between two of them (a single page left out is numbered instead). Empty when there is only one page.
boost::json::array pager_links(const std::optional<std::string>& query, ListSort sort, std::size_t number,
                               std::size_t count);

// True for the statuses of a build that succeeded: "success", "succeeded", "passed", "ok" in any
// letter case.
bool is_successful_build(std::string_view status);

// The template context of one card.
boost::json::object listed_context(const ListedPackage& package);

// "/packages?q=..&sort=..&page=..", leaving out what is the default.
std::string list_href(const std::optional<std::string>& query, ListSort sort, std::size_t page);

}  // namespace pelk
