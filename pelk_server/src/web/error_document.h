#pragma once
// The server's own answer for a status that no handler gave a body: one document per status
// code, as JSON or HTML depending on what the request's Accept header prefers. All texts are
// fixed, so building a document cannot fail.

#include <string>
#include <string_view>

namespace pelk::web {

// The default identification in the HTML footer (and the default Server header).
inline constexpr std::string_view kDefaultIdent = "pelk-server";

// "Not Found" for 404; "Unknown Error" for a code without an entry.
std::string_view status_reason(unsigned code);
// "The requested resource could not be found." for 404; "An unknown error has occurred." otherwise.
std::string_view status_description(unsigned code);

// True when the media type that the Accept header prefers is application/json. The preferred
// type is found by walking the listed types in order: a type without a weight beats one with a
// weight, a greater weight wins, then a more specific type, then (for the same type) more
// parameters. Malformed entries are skipped; an empty header prefers HTML.
bool prefers_json(std::string_view accept_header);

// True when the Accept header names application/json itself with a weight above zero, wherever it
// stands in the list. Wildcards do not count: a client that takes anything (curl's "*/*") is not
// asking for JSON.
bool accepts_json(std::string_view accept_header);

// {"error": {"code", "reason", "description"}}, two-space indent, no final line break.
std::string error_document_json(unsigned code);
// A small HTML5 page naming the code and reason, with `ident_footer` (HTML-escaped) in its footer;
// an empty `ident_footer` leaves the footer empty, as when the `ident` setting is false. Four-space
// indent, no final line break.
std::string error_document_html(unsigned code, std::string_view ident_footer = kDefaultIdent);

// A default document ready to send: its Content-Type and body.
struct ErrorDocument {
  std::string content_type;  // "application/json" or "text/html; charset=utf-8"
  std::string body;
};

// Picks the form by `accept_header` (empty when the request has none) and builds the document.
ErrorDocument make_error_document(unsigned code, std::string_view accept_header,
                                  std::string_view ident_footer = kDefaultIdent);

}  // namespace pelk::web
