#pragma once
// The search of the package list, shared by the list page and the list API. A query is trimmed
// and split at white space into words; a package matches when every word occurs, ignoring letter
// case, in its directory name, its configured name or its description. Letter case is folded per
// code point with Unicode's simple case folding (ICU's u_foldCase), so "ZLIB", "Zlib" and "zlib"
// are one query and "ÉCOLE" finds "école"; bytes that are not UTF-8 must match exactly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// How well a matching package fits the query, best first: the query is its whole (directory or
// configured) name, the start of one of them, or found only somewhere in its texts.
enum class SearchRank { exact_name = 0, name_prefix = 1, contains = 2 };

// `text` with every well-formed character case-folded; ill-formed bytes are kept as they are, so
// folding never merges two names that differ in bytes that are not text.
std::string fold_case(std::string_view text);

class PackageSearch {
 public:
  // No query, or one of white space only, matches every package (rank `contains`).
  explicit PackageSearch(const std::optional<std::string>& query);

  // True when the search leaves nothing out.
  bool matches_everything() const { return words_.empty(); }

  // The rank of the package with these texts, or none when one of the words occurs in none of them.
  std::optional<SearchRank> rank(std::string_view directory_name, std::string_view config_name,
                                 std::string_view description) const;

 private:
  std::string folded_query_;        // the words joined by one space
  std::vector<std::string> words_;  // folded
};

}  // namespace pelk
