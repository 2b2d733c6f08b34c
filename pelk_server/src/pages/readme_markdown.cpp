#include "pages/readme_markdown.h"

#include "pages/file_presentation.h"

#include <md4c.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelk {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// An attribute's text with the entities md4c leaves in it decoded where they are the common ones
// (numeric references to ASCII, &amp; &lt; &gt; &quot; &apos;); others stay as written.
std::string attribute_text(const MD_ATTRIBUTE& attribute) {
  std::string text;
  for (unsigned i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
    std::string_view part(attribute.text + attribute.substr_offsets[i],
                          attribute.substr_offsets[i + 1] - attribute.substr_offsets[i]);
    if (attribute.substr_types[i] == MD_TEXT_NULLCHAR) {
      text += "\xEF\xBF\xBD";
    } else if (attribute.substr_types[i] == MD_TEXT_ENTITY) {
      if (part == "&amp;") text += '&';
      else if (part == "&lt;") text += '<';
      else if (part == "&gt;") text += '>';
      else if (part == "&quot;") text += '"';
      else if (part == "&apos;") text += '\'';
      else if (part.size() > 3 && part[1] == '#') {
        const bool hex = part[2] == 'x' || part[2] == 'X';
        unsigned long value = std::strtoul(std::string(part.substr(hex ? 3 : 2)).c_str(), nullptr, hex ? 16 : 10);
        // Beyond ASCII or a control: kept as written, which is harmless text in a URL.
        if (value >= 0x20 && value < 0x7F) text += static_cast<char>(value);
        else text += part;
      } else {
        text += part;
      }
    } else {
      text += part;
    }
  }
  return text;
}

enum class UrlKind { relative_path, fragment, absolute_path, web, mail, refused };

// What a link target is. The scheme is read as browsers do: ASCII blanks and controls are
// skipped, letters compared without case.
UrlKind url_kind(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) continue;
    if (c == ':') {
      if (scheme == "http" || scheme == "https") return UrlKind::web;
      if (scheme == "mailto") return UrlKind::mail;
      return UrlKind::refused;
    }
    if (c == '/' || c == '?' || c == '#') break;
    scheme += static_cast<char>(std::tolower(byte));
  }
  std::size_t first = url.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return UrlKind::refused;
  if (url[first] == '#') return UrlKind::fragment;
  if (url[first] == '/' || url[first] == '?') return UrlKind::absolute_path;  // "//host" too: a web URL
  return UrlKind::relative_path;
}

// GitHub's heading anchors: lower-case letters and digits, "-" for blanks, other punctuation
// dropped; bytes beyond ASCII kept.
std::string heading_slug(std::string_view text) {
  std::string slug;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) slug += static_cast<char>(std::tolower(byte));
    else if (c == ' ' || c == '-') slug += '-';
    else if (c == '_') slug += '_';
    else if (byte >= 0x80) slug += c;
    if (slug.size() >= 64) break;
  }
  return slug;
}

// `target` (a path, then perhaps "?query" or "#fragment") resolved inside the tree: from `folder`,
// or from the top when `rooted`; "." and empty segments dropped, ".." going up no further than
// the top. A fragment into a Markdown file names a heading there, which carries the ids' prefix.
// What a browser reads as "." or ".." in a path: the dots may be written "%2e" in any case.
int dot_segment_dots(std::string_view segment) {
  int dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

std::string resolve_in_tree(std::string_view root, std::string_view folder, std::string_view target, bool rooted) {
  const std::size_t suffix_at = target.find_first_of("?#");
  // Browsers read a backslash in a web URL's path as a slash.
  std::string path(target.substr(0, suffix_at));
  for (char& c : path) c = c == '\\' ? '/' : c;
  std::string_view suffix = suffix_at == std::string_view::npos ? std::string_view() : target.substr(suffix_at);
  std::vector<std::string_view> segments;
  auto walk = [&](std::string_view rest) {
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      const int dots = dot_segment_dots(segment);
      if (segment.empty() || dots == 1) continue;
      if (dots == 2) {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.push_back(segment);
    }
  };
  if (!rooted) walk(folder);
  walk(path);
  std::string resolved(root);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) resolved += '/';
    resolved += segments[i];
  }
  if (suffix.starts_with("#") && !segments.empty() && is_markdown_file_name(segments.back()) &&
      !suffix.starts_with("#user-content-")) {
    resolved += "#user-content-";
    resolved += suffix.substr(1);
  } else {
    resolved += suffix;
  }
  return resolved;
}

class Renderer {
 public:
  Renderer(const MarkdownPlacement& placement, const MarkdownLimits& limits)
      : placement_(placement), limits_(limits) {}

  std::expected<std::string, MarkdownRefusal> run(std::string_view markdown) {
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->enter_block(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->leave_block(type, detail);
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->enter_span(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void* detail, void* self) {
      return static_cast<Renderer*>(self)->leave_span(type, detail);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
      return static_cast<Renderer*>(self)->text(type, std::string_view(text, size));
    };
    out_ = &html_;
    // Debian's md4c (0.4.8) can look a few bytes past the end of its input and hand text from
    // there to the callbacks (found by fuzzing): it parses a copy followed by line breaks, and text
    // is cut at the input's end.
    input_.reserve(markdown.size() + kPadding);
    input_.assign(markdown);
    input_.append(kPadding, '\n');
    input_end_ = input_.data() + markdown.size();
    int result = md_parse(input_.data(), static_cast<MD_SIZE>(markdown.size()), &parser, this);
    if (refusal_) return std::unexpected(*refusal_);
    if (result != 0) return std::unexpected(MarkdownRefusal::parse_failed);
    return std::move(html_);
  }

 private:
  int refuse(MarkdownRefusal why) {
    refusal_ = why;
    return 1;  // stops the parser
  }

  int check_output() {
    return html_.size() + heading_.size() > limits_.max_output ? refuse(MarkdownRefusal::output_too_large) : 0;
  }

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_QUOTE || type == MD_BLOCK_UL || type == MD_BLOCK_OL) {
      if (++block_depth_ > limits_.max_block_depth) return refuse(MarkdownRefusal::too_deep);
    }
    std::string& out = *out_;
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: out += "<blockquote>\n"; break;
      case MD_BLOCK_UL: out += "<ul>\n"; break;
      case MD_BLOCK_OL: {
        unsigned start = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        out += start == 1 ? std::string("<ol>\n") : "<ol start=\"" + std::to_string(start) + "\">\n";
        break;
      }
      case MD_BLOCK_LI: {
        auto* item = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (item->is_task) {
          out += "<li class=\"task-list-item\"><input type=\"checkbox\" disabled";
          if (item->task_mark == 'x' || item->task_mark == 'X') out += " checked";
          out += "> ";
        } else {
          out += "<li>";
        }
        break;
      }
      case MD_BLOCK_HR: out += "<hr>\n"; break;
      case MD_BLOCK_H:
        heading_level_ = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        heading_.clear();
        heading_text_.clear();
        out_ = &heading_;  // the id needs the whole heading first
        break;
      case MD_BLOCK_CODE: {
        auto* code = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        out += "<pre><code";
        if (code->lang.size > 0) {
          out += " class=\"language-";
          append_escaped(out, attribute_text(code->lang));
          out += '"';
        }
        out += '>';
        break;
      }
      case MD_BLOCK_HTML: break;  // never: raw HTML is off
      case MD_BLOCK_P: out += "<p>"; break;
      case MD_BLOCK_TABLE: out += "<table>\n"; break;
      case MD_BLOCK_THEAD: out += "<thead>\n"; break;
      case MD_BLOCK_TBODY: out += "<tbody>\n"; break;
      case MD_BLOCK_TR: out += "<tr>"; break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        out += type == MD_BLOCK_TH ? "<th" : "<td";
        switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
          case MD_ALIGN_LEFT: out += " align=\"left\""; break;
          case MD_ALIGN_CENTER: out += " align=\"center\""; break;
          case MD_ALIGN_RIGHT: out += " align=\"right\""; break;
          default: break;
        }
        out += '>';
        break;
      }
    }
    return check_output();
  }

  int leave_block(MD_BLOCKTYPE type, void*) {
    if (type == MD_BLOCK_QUOTE || type == MD_BLOCK_UL || type == MD_BLOCK_OL) --block_depth_;
    std::string& out = *out_;
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: out += "</blockquote>\n"; break;
      case MD_BLOCK_UL: out += "</ul>\n"; break;
      case MD_BLOCK_OL: out += "</ol>\n"; break;
      case MD_BLOCK_LI: out += "</li>\n"; break;
      case MD_BLOCK_HR: break;
      case MD_BLOCK_H: {
        out_ = &html_;
        std::string slug = heading_slug(heading_text_);
        if (slug.empty()) slug = "section";
        // A repeated heading gets "-1", "-2", ... as GitHub numbers them.
        unsigned& seen = slugs_[slug];
        if (seen++ > 0) slug += "-" + std::to_string(seen - 1);
        const std::string level = std::to_string(heading_level_);
        html_ += "<h" + level + " id=\"user-content-";
        append_escaped(html_, slug);
        html_ += "\">";
        html_ += heading_;
        html_ += "</h" + level + ">\n";
        heading_.clear();
        break;
      }
      case MD_BLOCK_CODE: out += "</code></pre>\n"; break;
      case MD_BLOCK_HTML: break;
      case MD_BLOCK_P: out += "</p>\n"; break;
      case MD_BLOCK_TABLE: out += "</table>\n"; break;
      case MD_BLOCK_THEAD: out += "</thead>\n"; break;
      case MD_BLOCK_TBODY: out += "</tbody>\n"; break;
      case MD_BLOCK_TR: out += "</tr>\n"; break;
      case MD_BLOCK_TH: out += "</th>"; break;
      case MD_BLOCK_TD: out += "</td>"; break;
    }
    return check_output();
  }

  // The target of a link or image as it goes in the page; empty when refused.
  std::string placed_url(const std::string& url, bool image) const {
    switch (url_kind(url)) {
      case UrlKind::refused: return {};
      case UrlKind::fragment: {
        std::string_view fragment = std::string_view(url).substr(url.find('#') + 1);
        return "#user-content-" + std::string(fragment);
      }
      case UrlKind::relative_path:
      case UrlKind::absolute_path: {
        std::string_view target = url;
        while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
        // "//host/x" is a web address without its scheme; "?x" stays with the page it is on.
        if (target.starts_with("//") || target.starts_with("?")) return url;
        const std::string_view root = image ? placement_.raw_root : placement_.files_root;
        return resolve_in_tree(root, placement_.folder, target, target.starts_with("/"));
      }
      default: return url;
    }
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    if (++span_depth_ > limits_.max_span_depth) return refuse(MarkdownRefusal::too_deep);
    if (image_depth_ > 0) {
      // Inside an image only the text counts: it is the image's description.
      if (type == MD_SPAN_IMG) ++image_depth_;
      return 0;
    }
    std::string& out = *out_;
    switch (type) {
      case MD_SPAN_EM: out += "<em>"; break;
      case MD_SPAN_STRONG: out += "<strong>"; break;
      case MD_SPAN_DEL: out += "<del>"; break;
      case MD_SPAN_CODE: out += "<code>"; break;
      case MD_SPAN_U: out += "<u>"; break;
      case MD_SPAN_A: {
        auto* link = static_cast<MD_SPAN_A_DETAIL*>(detail);
        std::string url = placed_url(attribute_text(link->href), false);
        links_.push_back(!url.empty());
        if (url.empty()) break;  // the text stays, without a link
        out += "<a href=\"";
        append_escaped(out, url);
        out += '"';
        if (link->title.size > 0) {
          out += " title=\"";
          append_escaped(out, attribute_text(link->title));
          out += '"';
        }
        if (url_kind(url) == UrlKind::web) out += " rel=\"nofollow noopener noreferrer\"";
        out += '>';
        break;
      }
      case MD_SPAN_IMG: {
        auto* image = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        const std::string source = attribute_text(image->src);
        image_url_ = placed_url(source, true);
        const UrlKind kind = url_kind(source);
        // An image from another host would tell that host of every view: it is a link instead.
        image_remote_ = kind == UrlKind::web || (kind == UrlKind::absolute_path && source.starts_with("//"));
        image_alt_.clear();
        ++image_depth_;
        break;
      }
      default: break;  // math and wiki links are off
    }
    return check_output();
  }

  int leave_span(MD_SPANTYPE type, void*) {
    --span_depth_;
    if (image_depth_ > 0) {
      if (type != MD_SPAN_IMG || --image_depth_ > 0) return 0;
      std::string& out = *out_;
      if (image_url_.empty()) {
        append_escaped(out, image_alt_);
      } else if (image_remote_) {
        out += "<a class=\"remote-image\" href=\"";
        append_escaped(out, image_url_);
        out += "\" rel=\"nofollow noopener noreferrer\">";
        out += image_alt_.empty() ? std::string("image") : std::string();
        append_escaped(out, image_alt_);
        out += " <span class=\"remote-host\">(image from another site)</span></a>";
      } else {
        out += "<img src=\"";
        append_escaped(out, image_url_);
        out += "\" alt=\"";
        append_escaped(out, image_alt_);
        out += "\">";
      }
      return check_output();
    }
    std::string& out = *out_;
    switch (type) {
      case MD_SPAN_EM: out += "</em>"; break;
      case MD_SPAN_STRONG: out += "</strong>"; break;
      case MD_SPAN_DEL: out += "</del>"; break;
      case MD_SPAN_CODE: out += "</code>"; break;
      case MD_SPAN_U: out += "</u>"; break;
      case MD_SPAN_A:
        if (!links_.empty()) {
          if (links_.back()) out += "</a>";
          links_.pop_back();
        }
        break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    if (text.data() >= input_.data() && text.data() <= input_end_ && text.data() + text.size() > input_end_) {
      text = text.substr(0, static_cast<std::size_t>(input_end_ - text.data()));
    }
    if (image_depth_ > 0) {
      if (image_alt_.size() < 1024) image_alt_ += type == MD_TEXT_SOFTBR || type == MD_TEXT_BR ? std::string_view(" ") : text;
      return 0;
    }
    std::string& out = *out_;
    if (out_ == &heading_ && type != MD_TEXT_ENTITY && heading_text_.size() < 256) heading_text_ += text;
    switch (type) {
      case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
      case MD_TEXT_BR: out += "<br>\n"; break;
      case MD_TEXT_SOFTBR: out += '\n'; break;
      // md4c reports only well-formed references ("&name;", "&#123;", "&#x1F;"): harmless as they are.
      case MD_TEXT_ENTITY: out += text; break;
      default: append_escaped(out, text); break;  // raw HTML comes as text too, shown as written
    }
    return check_output();
  }

  static constexpr std::size_t kPadding = 16;
  std::string input_;               // the Markdown, then kPadding line breaks
  const char* input_end_ = nullptr;  // the end of the Markdown in `input_`
  const MarkdownPlacement& placement_;
  const MarkdownLimits& limits_;
  std::optional<MarkdownRefusal> refusal_;
  std::string html_;
  std::string* out_ = &html_;
  unsigned block_depth_ = 0;
  unsigned span_depth_ = 0;
  unsigned heading_level_ = 1;
  std::string heading_;       // the heading being rendered
  std::string heading_text_;  // its text, for the id
  std::unordered_map<std::string, unsigned> slugs_;
  std::vector<bool> links_;  // per open link: whether it was written
  unsigned image_depth_ = 0;
  std::string image_url_;
  bool image_remote_ = false;
  std::string image_alt_;
};

}  // namespace

std::string_view refusal_text(MarkdownRefusal refusal) {
  switch (refusal) {
    case MarkdownRefusal::too_large: return "it is too large to render";
    case MarkdownRefusal::too_deep: return "it nests quotes, lists or emphasis too deeply";
    case MarkdownRefusal::output_too_large: return "its rendering would be too large";
    case MarkdownRefusal::parse_failed: return "it could not be rendered";
  }
  return "it could not be rendered";
}

std::expected<std::string, MarkdownRefusal> markdown_to_safe_html(std::string_view markdown,
                                                                 const MarkdownPlacement& placement,
                                                                 const MarkdownLimits& limits) {
  if (markdown.size() > limits.max_input) return std::unexpected(MarkdownRefusal::too_large);
  Renderer renderer(placement, limits);
  return renderer.run(markdown);
}

}  // namespace pelk
