/*
 * Turns a package list request into what the page shows: the sort and page asked for, the order of
 * the packages, the slice of one page, the JSON of its cards and the links of its pager. The
 * functions share no state. A page number read from the target is only a wish, since the number of
 * packages is not known there; list_page clamps it to the pages that exist. Sorting works on small
 * keys that carry indexes, and the packages are moved only once the order is final.
 */
#include "pages/package_list_page.h"

#include "pages/build_time.h"
#include "pages/page_render.h"
#include "pelk_common/utf8.h"
#include "web/router.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <tuple>

namespace pelk {

ListOptions list_options(std::string_view target) {
  ListOptions options;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return options;
  // Of several page parameters the last valid one counts, while a single sort=date is enough
  // whatever other sort values stand beside it.
  for (const auto& param : url->params()) {
    if (param.key == "sort" && param.value == "date") options.sort = ListSort::date;
    if (param.key == "page") {
      auto number = web::parse_unsigned64(param.value);
      // The cap makes the cast lossless where size_t has 32 bits: 4294967297 would become page 1
      // there.
      if (number && *number >= 1) options.page = static_cast<std::size_t>(std::min<std::uint64_t>(*number, 1u << 30));
    }
  }
  return options;
}

std::optional<PackageMeta> read_build_fields(std::string_view name) {
  auto text = read_text_file(meta_path(name));
  if (!text) return std::nullopt;
  auto meta = parse_package_meta(*text);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

std::vector<std::size_t> listed_order(const std::vector<ListedPackage>& packages, ListSort sort) {
  // The keys are made once per package, not once per comparison.
  struct SortKey {
    std::string folded_directory;
    int date_group = 0;  // 0: a time, 1: a date that is no time, 2: no date
    std::int64_t time = 0;
    std::size_t index = 0;
  };
  std::vector<SortKey> keys(packages.size());
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const ListedPackage& package = packages[i];
    SortKey& key = keys[i];
    key.folded_directory = fold_case(package.directory);
    key.index = i;
    // Null when there is no metadata at all, an empty optional when the metadata names no date;
    // both end up in the last group.
    const std::optional<std::string>* date = package.meta ? &package.meta->latest_build_date : nullptr;
    if (date == nullptr || !*date) {
      key.date_group = 2;
    } else if (auto time = parse_build_time(**date)) {
      key.time = *time;
    } else {
      key.date_group = 1;
    }
  }
  // A package is known by its directory name: the configured one may repeat another's.
  auto by_name = [&](const SortKey& a, const SortKey& b) {
    // Names that differ only in letter case fold alike, so the raw bytes decide and the order does
    // not depend on how std::sort treats equals.
    if (a.folded_directory != b.folded_directory) return a.folded_directory < b.folded_directory;
    return packages[a.index].directory < packages[b.index].directory;
  };
  if (sort == ListSort::name) {
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
      if (packages[a.index].rank != packages[b.index].rank) return packages[a.index].rank < packages[b.index].rank;
      return by_name(a, b);
    });
  } else {
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
      // The groups are compared first, because a time and a text have no common order and mixing
      // them would break the ordering std::sort requires.
      if (a.date_group != b.date_group) return a.date_group < b.date_group;
      if (a.date_group == 0 && a.time != b.time) return a.time > b.time;
      if (a.date_group == 1) {
        // Both keys are in group 1 here, which is given only to packages with metadata and a date,
        // so both dereferences find a value.
        const std::string& date_a = *packages[a.index].meta->latest_build_date;
        const std::string& date_b = *packages[b.index].meta->latest_build_date;
        if (date_a != date_b) return date_a > date_b;
      }
      return by_name(a, b);
    });
  }
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const SortKey& key : keys) order.push_back(key.index);
  return order;
}

void sort_listed(std::vector<ListedPackage>& packages, ListSort sort) {
  std::vector<ListedPackage> sorted;
  sorted.reserve(packages.size());
  // The order is complete before the first move and holds each index once, so no package is read
  // after it was moved from.
  for (std::size_t index : listed_order(packages, sort)) sorted.push_back(std::move(packages[index]));
  packages = std::move(sorted);
}

boost::json::object listed_context(const ListedPackage& package) {
  boost::json::object card;
  card["name"] = package.name;
  // JSON text has to be UTF-8 and a directory name may be other bytes; the href below is built
  // from the name as it is.
  const std::string directory_name = to_utf8_lossy(package.directory);
  card["directory_name"] = directory_name;
  card["config_name"] = package.name != directory_name ? boost::json::value(package.name) : boost::json::value(nullptr);
  card["description"] = package.description;
  card["updated_at"] = "0:00";
  card["href"] = "/packages/" + encode_url_path(package.directory);
  // A named object of the fields' own type, so the references below bind to it or to the field
  // without copying a string.
  const std::optional<std::string> no_value;
  const std::optional<std::string>& date = package.meta ? package.meta->latest_build_date : no_value;
  const std::optional<std::string>& status = package.meta ? package.meta->latest_build_status : no_value;
  card["build_date"] = date ? boost::json::value(*date) : boost::json::value(nullptr);
  card["build_status"] = status ? boost::json::value(*status) : boost::json::value(nullptr);
  // "Built" is said only of a build that succeeded; a date that is no time is shown as written.
  card["build_succeeded"] = status && is_successful_build(*status);
  std::optional<ShownTime> shown = date ? shown_time(*date) : std::nullopt;
  card["build_time"] = shown ? boost::json::value(boost::json::object{{"datetime", shown->datetime}, {"exact", shown->exact}})
                             : boost::json::value(nullptr);
  return card;
}

bool is_successful_build(std::string_view status) {
  std::string lowered;
  for (char c : status) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return lowered == "success" || lowered == "succeeded" || lowered == "passed" || lowered == "ok";
}

ListPage list_page(std::size_t total, std::size_t requested) {
  ListPage page;
  // Rounds up: 250 packages give 3 pages, and request 9 becomes page 3 with the slice [200, 250).
  // No packages still give one page, which std::clamp needs for its upper bound, with the slice
  // [0, 0).
  page.count = std::max<std::size_t>(1, (total + kPackagesPerPage - 1) / kPackagesPerPage);
  page.number = std::clamp<std::size_t>(requested, 1, page.count);
  page.first = (page.number - 1) * kPackagesPerPage;
  page.end = std::min(total, page.first + kPackagesPerPage);
  return page;
}

boost::json::array pager_links(const std::optional<std::string>& query, ListSort sort, std::size_t number,
                               std::size_t count) {
  constexpr std::size_t kNeighbours = 2;
  boost::json::array links;
  if (count <= 1) return links;
  auto numbered = [&](std::size_t page) {
    // Written with additions because number - kNeighbours would wrap around on page 1.
    return page == 1 || page == count || (page + kNeighbours >= number && page <= number + kNeighbours);
  };
  std::size_t last_shown = 0;
  // Page 5 of 10 gives 1 to 7, a gap and 10: page 2 is filled in between 1 and 3, while 8 and 9
  // are both left out.
  for (std::size_t page = 1; page <= count; ++page) {
    // A gap of a single page shows that page instead: "…" would take as much room.
    if (!numbered(page) && !(numbered(page - 1) && numbered(page + 1))) continue;
    if (last_shown != 0 && page > last_shown + 1) links.push_back(boost::json::object{{"gap", true}});
    links.push_back(boost::json::object{
        {"gap", false}, {"number", page}, {"href", list_href(query, sort, page)}, {"current", page == number}});
    last_shown = page;
  }
  return links;
}

std::string list_href(const std::optional<std::string>& query, ListSort sort, std::size_t page) {
  boost::urls::url url("/packages");
  // The parameters are percent-encoded as they are appended, so a query "a&b" stays one value:
  // q=a%26b.
  if (query && !query->empty()) url.params().append({"q", *query});
  if (sort == ListSort::date) url.params().append({"sort", "date"});
  if (page > 1) url.params().append({"page", std::to_string(page)});
  return std::string(url.buffer());
}

}  // namespace pelk
