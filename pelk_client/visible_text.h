#pragma once
// Text from elsewhere (a server's answers, names in a tree) made safe to print on a terminal:
// every control character, C1 control, bidirectional override and byte that is not UTF-8 is
// written as a visible escape, so that nothing can move the cursor, clear the screen, retitle
// the window, forge a row or reorder what follows.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace pelk::client {

// `text` with "\n", "\r" and "\t" as those two characters, other C0 controls and DEL as "\xHH",
// C1 controls and the invisible direction marks and overrides as "\u{HHHH}", and each byte of
// invalid UTF-8 as "\xHH". Printable text, valid UTF-8 beyond ASCII included, is kept as it is.
std::string visible(std::string_view text);

// A JSON document serialized so that it is also safe on a terminal: besides JSON's own escapes of
// control characters, DEL, C1 controls and direction marks in strings are written as \uXXXX.
std::string terminal_safe_json(const boost::json::value& document);

// An error page's body as one line of visible text: an HTML page is reduced to its title (or,
// without one, to the text of its body with tags, scripts and styles left out and the common
// entities decoded); whitespace runs become one space; at most `limit` bytes of the result.
std::string readable_body(std::string_view body, std::string_view content_type, std::size_t limit = 300);

}  // namespace pelk::client
