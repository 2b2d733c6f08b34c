#include "package/package_search.h"

#include "pelk_common/utf8.h"

#include <unicode/uchar.h>

namespace pelk {
namespace {

bool is_search_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Folds into `out` (cleared first), reusing its memory: the list folds the texts of every package.
void fold_case_into(std::string_view text, std::string& out) {
  out.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : static_cast<char>(byte));
      ++at;
      continue;
    }
    DecodedCharacter decoded = decode_utf8(text, at, Utf8Replacement::each_byte);
    if (decoded.well_formed) {
      append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(decoded.code_point), U_FOLD_CASE_DEFAULT)));
    } else {
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
}

}  // namespace

std::string fold_case(std::string_view text) {
  std::string folded;
  fold_case_into(text, folded);
  return folded;
}

PackageSearch::PackageSearch(const std::optional<std::string>& query) {
  if (!query) return;
  std::string_view rest = *query;
  while (!rest.empty()) {
    while (!rest.empty() && is_search_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_search_space(rest[end])) ++end;
    if (end == 0) break;
    words_.push_back(fold_case(rest.substr(0, end)));
    rest.remove_prefix(end);
  }
  for (const std::string& word : words_) {
    if (!folded_query_.empty()) folded_query_ += ' ';
    folded_query_ += word;
  }
}

std::optional<SearchRank> PackageSearch::rank(std::string_view directory_name, std::string_view config_name,
                                              std::string_view description) const {
  if (words_.empty()) return SearchRank::contains;
  // One set of buffers per thread: a list of many packages folds without allocating each time.
  thread_local std::string directory, config, text;
  fold_case_into(directory_name, directory);
  fold_case_into(config_name, config);
  fold_case_into(description, text);
  for (const std::string& word : words_) {
    if (directory.find(word) == std::string::npos && config.find(word) == std::string::npos &&
        text.find(word) == std::string::npos) {
      return std::nullopt;
    }
  }
  if (directory == folded_query_ || config == folded_query_) return SearchRank::exact_name;
  if (directory.starts_with(folded_query_) || config.starts_with(folded_query_)) return SearchRank::name_prefix;
  return SearchRank::contains;
}

}  // namespace pelk
