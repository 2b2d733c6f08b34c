#pragma once
// A Mustache template compiled for rendering straight from a JSON context. It gives, byte for byte,
// what the Mustache engine gives for the same source and for the context converted as the template
// store converts it (objects, lists, strings, booleans; numbers as their decimal text; null as
// false), including the engine's rule for lines that hold only section tags and blanks.
//
// Why: the engine makes every blank and line break of a template a part of its own and walks them
// one by one on every render, and it needs the context copied into its own data first; on a page
// that is most of the cost of the request. Compiled, a run of text is one part and the context is
// read where it lies.
//
// Only sources the engine has accepted are compiled. Sources with partials or delimiter changes
// are declined, and the template store renders those with the engine.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

class TemplateProgram {
 public:
  // The compiled form of `source`, or nullopt for a source with a partial or a delimiter change
  // (or one that does not parse).
  static std::optional<TemplateProgram> compile(std::string_view source);

  // Appends the page for `context` to `out`; `escape_html` escapes & < > " ' in inserted values.
  void render(const boost::json::value& context, bool escape_html, std::string& out) const;

  struct Part {
    enum class Kind { text, line_break, value, raw_value, section, inverted_section };
    Kind kind = Kind::text;
    std::string text;                // the text, the line break, or the tag's name
    std::vector<std::string> path;   // a dotted name split into its keys (empty for a plain name)
    std::vector<Part> children;      // of a section
  };

 private:
  std::vector<Part> parts_;
};

}  // namespace pelk::web
