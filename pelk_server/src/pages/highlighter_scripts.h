#pragma once
// Which of the highlighter's scripts a page loads (static/vendor: the core, one file per grammar
// in languages/, and the whole bundle), so that a page pays only for the code it shows.

#include <boost/json.hpp>

#include <string_view>

namespace pelk {

// At most this many grammars are loaded one by one; a page naming more languages takes the bundle.
inline constexpr std::size_t kMaxSeparateGrammars = 8;

// The hrefs, in the order they run, for rendered Markdown `html`: the core and one grammar for
// each language its fenced code names (a grammar's own name, or a file extension's: "sh" is bash,
// "py" python). The whole bundle when a named language has no grammar file, or when more than
// kMaxSeparateGrammars are named; empty when no block names a language.
boost::json::array markdown_highlighter_scripts(std::string_view html);

// The hrefs for a file shown as code in `language` (highlight_language): the core and its grammar.
boost::json::array code_highlighter_scripts(std::string_view language);

}  // namespace pelk
