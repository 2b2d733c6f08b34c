#include "pages/highlighter_scripts.h"

#include "pages/file_presentation.h"
#include "web/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace pelk {
namespace {

constexpr std::string_view kCodeClass = "<pre><code class=\"language-";

std::string grammar_script(std::string_view grammar) { return fmt::format("vendor/languages/{}.min.js", grammar); }

// A name that may become a file name below static/vendor/languages: the renderer escapes the
// class, but a README names it, so only plain names are looked up.
bool is_plain_language_name(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '_' || c == '-';
  });
}

// The grammar whose file highlights `language` as a fenced block names it; empty when none does.
std::string grammar_of(std::string language) {
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!is_plain_language_name(language)) return {};
  std::error_code error;
  auto exists = [&](std::string_view grammar) {
    return std::filesystem::is_regular_file(std::filesystem::path("static") / grammar_script(grammar), error);
  };
  // Names of plain text that code blocks use, and no grammar or extension carries.
  if (language == "text" || language == "txt" || language == "plain") language = "plaintext";
  std::string own(highlight_grammar(language));
  if (exists(own)) return own;
  // "sh", "py", "js": the names of file extensions, which code blocks often use.
  std::string by_extension(highlight_grammar(highlight_language("file." + language)));
  if (!by_extension.empty() && exists(by_extension)) return by_extension;
  return {};
}

}  // namespace

boost::json::array markdown_highlighter_scripts(std::string_view html) {
  std::set<std::string> grammars;
  bool whole_bundle = false;
  for (std::size_t at = html.find(kCodeClass); at != std::string_view::npos; at = html.find(kCodeClass, at + 1)) {
    const std::size_t begin = at + kCodeClass.size();
    const std::size_t end = html.find('"', begin);
    if (end == std::string_view::npos) break;
    std::string grammar = grammar_of(std::string(html.substr(begin, end - begin)));
    if (grammar.empty() || (grammars.insert(std::move(grammar)), grammars.size() > kMaxSeparateGrammars)) {
      whole_bundle = true;
      break;
    }
  }
  boost::json::array scripts;
  if (whole_bundle) {
    scripts.emplace_back(web::static_asset_href("vendor/highlight.min.js"));
  } else if (!grammars.empty()) {
    scripts.emplace_back(web::static_asset_href("vendor/highlight-core.min.js"));
    for (const std::string& grammar : grammars) scripts.emplace_back(web::static_asset_href(grammar_script(grammar)));
  }
  return scripts;
}

boost::json::array code_highlighter_scripts(std::string_view language) {
  boost::json::array scripts;
  scripts.emplace_back(web::static_asset_href("vendor/highlight-core.min.js"));
  scripts.emplace_back(web::static_asset_href(grammar_script(highlight_grammar(language))));
  return scripts;
}

}  // namespace pelk
