#include "web/template_program.h"

#include <fmt/format.h>

namespace pelk::web {
namespace {

namespace json = boost::json;
using Part = TemplateProgram::Part;

// The engine trims tag contents with std::isspace in the C locale.
std::string_view trim_c_spaces(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// A dotted name split as the engine splits it (std::getline on '.'): "a..b" gives "a", "", "b";
// a trailing "." gives no empty last key.
std::vector<std::string> split_path(std::string_view name) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      if (start < name.size()) keys.emplace_back(name.substr(start));
      return keys;
    }
    keys.emplace_back(name.substr(start, dot - start));
    start = dot + 1;
  }
}

Part named_part(Part::Kind kind, std::string_view name) {
  Part part;
  part.kind = kind;
  part.text = std::string(name);
  if (name != "." && name.find('.') != std::string_view::npos) part.path = split_path(name);
  return part;
}

bool is_false(const json::value& value) { return value.is_null() || (value.is_bool() && !value.get_bool()); }
bool is_empty_list(const json::value& value) { return value.is_array() && value.get_array().empty(); }

const json::value* member(const json::value* value, const std::string& key) {
  if (!value->is_object()) return nullptr;
  return value->get_object().if_contains(key);
}

void append_escaped(std::string_view text, std::string& out) {
  std::size_t clean = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string_view entity;
    switch (text[at]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(text.substr(clean, at - clean));
    out.append(entity);
    clean = at + 1;
  }
  out.append(text.substr(clean));
}

class Renderer {
 public:
  Renderer(const json::value& context, bool escape_html, std::string& out)
      : escape_html_(escape_html), out_(out), line_start_(out.size()) {
    stack_.push_back(&context);
  }

  void render(const std::vector<Part>& parts) {
    for (const Part& part : parts) render(part);
  }

  // The engine's last line has no line break but follows the same rule.
  void finish() {
    if (section_on_line_ && line_is_blank()) out_.resize(line_start_);
  }

 private:
  void render(const Part& part) {
    switch (part.kind) {
      case Part::Kind::text:
        out_ += part.text;
        return;
      case Part::Kind::line_break:
        // A line that held a section tag and nothing but blanks is left out, line break and all.
        if (section_on_line_ && line_is_blank()) {
          out_.resize(line_start_);
        } else {
          out_ += part.text;
        }
        line_start_ = out_.size();
        section_on_line_ = false;
        return;
      case Part::Kind::value:
      case Part::Kind::raw_value:
        if (const json::value* value = lookup(part)) insert(*value, escape_html_ && part.kind == Part::Kind::value);
        return;
      case Part::Kind::section: {
        const json::value* value = lookup(part);
        if (value == nullptr || is_false(*value) || is_empty_list(*value)) return;
        if (value->is_array()) {
          for (const json::value& item : value->get_array()) render_section(part, &item);
        } else {
          render_section(part, value);
        }
        return;
      }
      case Part::Kind::inverted_section: {
        const json::value* value = lookup(part);
        if (value != nullptr && !is_false(*value) && !is_empty_list(*value)) return;
        render_section(part, value);
        return;
      }
    }
  }

  // The engine pushes the section's value (when there is one) and marks the line at both tags.
  void render_section(const Part& part, const json::value* value) {
    section_on_line_ = true;
    if (value != nullptr) stack_.push_back(value);
    render(part.children);
    if (value != nullptr) stack_.pop_back();
    section_on_line_ = true;
  }

  // "." is the innermost value; a plain name is looked up from the innermost value outwards; a
  // dotted name is followed key by key from each value in that order until one has the whole path.
  const json::value* lookup(const Part& part) const {
    if (part.text == ".") return stack_.back();
    for (auto at = stack_.rbegin(); at != stack_.rend(); ++at) {
      const json::value* found = *at;
      if (part.path.empty()) {
        found = member(found, part.text);
      } else {
        for (const std::string& key : part.path) {
          found = member(found, key);
          if (found == nullptr) break;
        }
      }
      if (found != nullptr) return found;
    }
    return nullptr;
  }

  // Strings are inserted (escaped for HTML pages), numbers as their decimal text; other kinds
  // insert nothing.
  void insert(const json::value& value, bool escape) {
    switch (value.kind()) {
      case json::kind::string: {
        std::string_view text = value.get_string();
        if (escape) {
          append_escaped(text, out_);
        } else {
          out_ += text;
        }
        return;
      }
      case json::kind::uint64: fmt::format_to(std::back_inserter(out_), "{}", value.get_uint64()); return;
      case json::kind::int64: fmt::format_to(std::back_inserter(out_), "{}", value.get_int64()); return;
      case json::kind::double_: fmt::format_to(std::back_inserter(out_), "{}", value.get_double()); return;
      default: return;
    }
  }

  bool line_is_blank() const {
    for (std::size_t at = line_start_; at < out_.size(); ++at) {
      if (out_[at] != ' ' && out_[at] != '\t') return false;
    }
    return true;
  }

  bool escape_html_;
  std::string& out_;
  std::size_t line_start_;
  bool section_on_line_ = false;
  std::vector<const json::value*> stack_;  // back() is the innermost
};

}  // namespace

std::optional<TemplateProgram> TemplateProgram::compile(std::string_view source) {
  TemplateProgram program;
  std::vector<std::vector<Part>*> open{&program.parts_};  // the parts lists being filled
  std::vector<std::string> open_names;                    // names of the open sections
  std::string text;
  auto flush_text = [&] {
    if (text.empty()) return;
    Part part;
    part.text = std::move(text);
    open.back()->push_back(std::move(part));
    text.clear();
  };
  auto add_line_break = [&](std::string_view line_break) {
    flush_text();
    Part part;
    part.kind = Part::Kind::line_break;
    part.text = std::string(line_break);
    open.back()->push_back(std::move(part));
  };

  for (std::size_t at = 0; at < source.size();) {
    if (source.compare(at, 2, "{{") == 0) {
      flush_text();
      std::size_t contents = at + 2;
      bool triple = contents < source.size() && source[contents] == '{';
      std::string_view closing = triple ? "}}}" : "}}";
      if (triple) ++contents;
      std::size_t end = source.find(closing, contents);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view tag = trim_c_spaces(source.substr(contents, end - contents));
      at = end + closing.size();

      // The engine takes any tag opening with "=" (triple braces too) for a delimiter change.
      if (!tag.empty() && tag.front() == '=') return std::nullopt;
      if (triple) {
        open.back()->push_back(named_part(Part::Kind::raw_value, tag));
        continue;
      }
      char sigil = tag.empty() ? '\0' : tag.front();
      std::string_view name = sigil == '\0' ? tag : trim_c_spaces(tag.substr(1));
      switch (sigil) {
        case '#':
        case '^': {
          auto kind = sigil == '#' ? Part::Kind::section : Part::Kind::inverted_section;
          open.back()->push_back(named_part(kind, name));
          open.push_back(&open.back()->back().children);
          open_names.emplace_back(name);
          break;
        }
        case '/':
          if (open_names.empty() || open_names.back() != name) return std::nullopt;
          open.pop_back();
          open_names.pop_back();
          break;
        case '&': open.back()->push_back(named_part(Part::Kind::raw_value, name)); break;
        case '!': break;
        case '>': return std::nullopt;  // partials stay with the engine
        default: open.back()->push_back(named_part(Part::Kind::value, tag)); break;
      }
      continue;
    }
    if (source.compare(at, 2, "\r\n") == 0) {
      add_line_break("\r\n");
      at += 2;
    } else if (source[at] == '\n' || source[at] == '\r') {
      add_line_break(source.substr(at, 1));
      ++at;
    } else {
      text += source[at];
      ++at;
    }
  }
  flush_text();
  if (!open_names.empty()) return std::nullopt;
  return program;
}

void TemplateProgram::render(const boost::json::value& context, bool escape_html, std::string& out) const {
  Renderer renderer(context, escape_html, out);
  renderer.render(parts_);
  renderer.finish();
}

}  // namespace pelk::web
