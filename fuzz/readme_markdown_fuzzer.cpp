// The README renderer on any input: it renders or refuses, never more HTML than its bound, and
// what it writes holds only the tags it knows, no event handlers or other attributes of the
// input's making, and link and image targets of the allowed kinds only.
#include "fuzz/fuzz_support.h"
#include "pages/readme_markdown.h"

#include <cctype>
#include <set>
#include <utility>
#include <string>

namespace {

using pelk::fuzz::require;

const std::set<std::string, std::less<>> kTags = {
    "a", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "img", "input",
    "li", "ol", "p", "pre", "span", "strong", "table", "tbody", "td", "th", "thead", "tr", "u", "ul"};
const std::set<std::string, std::less<>> kAttributes = {"href", "src", "alt", "title", "id", "class", "rel",
                                                        "start", "align", "type", "disabled", "checked"};

// The value of an attribute as the browser reads it: our five escapes decoded.
std::string attribute_value(std::string_view escaped) {
  std::string value;
  for (std::size_t at = 0; at < escaped.size();) {
    bool decoded = false;
    for (auto [entity, c] : {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}) {
      if (escaped.substr(at).starts_with(entity)) {
        value += c;
        at += std::string_view(entity).size();
        decoded = true;
        break;
      }
    }
    if (!decoded) value += escaped[at++];
  }
  return value;
}

// The scheme a browser finds in `url` (lower case; empty for a relative URL): leading blanks and
// controls dropped, tabs and line breaks dropped anywhere, then letters, digits, "+-." before ":".
std::string scheme_of(std::string_view url) {
  std::string cleaned;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (cleaned.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    cleaned += c;
  }
  std::size_t colon = cleaned.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(cleaned[0]))) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(cleaned[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

bool allowed_target(std::string_view escaped) {
  const std::string scheme = scheme_of(attribute_value(escaped));
  return scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Checks each tag of `html`: its name, its attributes' names, and the targets of href and src.
void check_markup(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t end = html.find('>', at);
    require(end != std::string_view::npos, "every tag is closed", html.substr(at, 80));
    std::string_view tag = html.substr(at + 1, end - at - 1);
    if (tag.starts_with("/")) tag.remove_prefix(1);
    std::size_t name_end = tag.find(' ');
    std::string_view name = tag.substr(0, name_end);
    require(kTags.contains(name), "only known tags", name);
    while (name_end != std::string_view::npos) {
      tag.remove_prefix(name_end + 1);
      std::size_t equals = tag.find('=');
      std::size_t space = tag.find(' ');
      if (equals == std::string_view::npos || (space != std::string_view::npos && space < equals)) {
        std::string_view flag = tag.substr(0, space);
        require(kAttributes.contains(flag), "only known attributes", flag);
        name_end = space;
        continue;
      }
      std::string_view attribute = tag.substr(0, equals);
      require(kAttributes.contains(attribute), "only known attributes", attribute);
      require(tag.size() > equals + 1 && tag[equals + 1] == '"', "quoted attribute values", tag);
      std::size_t close = tag.find('"', equals + 2);
      require(close != std::string_view::npos, "attribute values end", tag);
      std::string_view value = tag.substr(equals + 2, close - equals - 2);
      if (attribute == "href" || attribute == "src") require(allowed_target(value), "allowed targets only", value);
      name_end = close + 1 < tag.size() ? close + 1 : std::string_view::npos;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view markdown = pelk::fuzz::as_text(data, size);
  pelk::MarkdownLimits limits;
  limits.max_output = 1 << 20;
  auto html = pelk::markdown_to_safe_html(markdown, pelk::MarkdownPlacement{"/packages/p/files/", "/packages/p/raw/", ""}, limits);
  if (!html) return 0;
  require(html->size() <= limits.max_output + 64 * 1024, "the output bound holds (within one step)");
  check_markup(*html);
  return 0;
}
