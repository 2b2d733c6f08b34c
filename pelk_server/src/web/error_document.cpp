#include "web/error_document.h"

#include "pelk_common/ascii.h"
#include "web/http_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace pelk::web {
namespace {

struct StatusText {
  unsigned code;
  std::string_view reason;
  std::string_view description;
};

constexpr std::array kStatusTexts = {
    StatusText{400, "Bad Request",
               "The request could not be understood by the server due to malformed syntax."},
    StatusText{401, "Unauthorized", "The request requires user authentication."},
    StatusText{402, "Payment Required", "The request could not be processed due to lack of payment."},
    StatusText{403, "Forbidden", "The server refused to authorize the request."},
    StatusText{404, "Not Found", "The requested resource could not be found."},
    StatusText{405, "Method Not Allowed",
               "The request method is not supported for the requested resource."},
    StatusText{406, "Not Acceptable",
               "The requested resource is capable of generating only content not acceptable "
               "according to the Accept headers sent in the request."},
    StatusText{407, "Proxy Authentication Required", "Authentication with the proxy is required."},
    StatusText{408, "Request Timeout", "The server timed out waiting for the request."},
    StatusText{409, "Conflict",
               "The request could not be processed because of a conflict in the request."},
    StatusText{410, "Gone",
               "The resource requested is no longer available and will not be available again."},
    StatusText{411, "Length Required",
               "The request did not specify the length of its content, which is required by the "
               "requested resource."},
    StatusText{412, "Precondition Failed",
               "The server does not meet one of the preconditions specified in the request."},
    StatusText{413, "Payload Too Large",
               "The request is larger than the server is willing or able to process."},
    StatusText{414, "URI Too Long", "The URI provided was too long for the server to process."},
    StatusText{415, "Unsupported Media Type",
               "The request entity has a media type which the server or resource does not support."},
    StatusText{416, "Range Not Satisfiable",
               "The portion of the requested file cannot be supplied by the server."},
    StatusText{417, "Expectation Failed",
               "The server cannot meet the requirements of the Expect request-header field."},
    StatusText{418, "I'm a teapot", "I was requested to brew coffee, and I am a teapot."},
    StatusText{421, "Misdirected Request", "The server cannot produce a response for this request."},
    StatusText{422, "Unprocessable Entity",
               "The request was well-formed but was unable to be followed due to semantic errors."},
    StatusText{426, "Upgrade Required",
               "Switching to the protocol in the Upgrade header field is required."},
    StatusText{428, "Precondition Required", "The server requires the request to be conditional."},
    StatusText{429, "Too Many Requests", "Too many requests have been received recently."},
    StatusText{431, "Request Header Fields Too Large",
               "The server is unwilling to process the request because either an individual header "
               "field, or all the header fields collectively, are too large."},
    StatusText{451, "Unavailable For Legal Reasons",
               "The requested resource is unavailable due to a legal demand to deny access to this "
               "resource."},
    StatusText{500, "Internal Server Error",
               "The server encountered an internal error while processing this request."},
    StatusText{501, "Not Implemented",
               "The server either does not recognize the request method, or it lacks the ability to "
               "fulfill the request."},
    StatusText{503, "Service Unavailable", "The server is currently unavailable."},
    StatusText{504, "Gateway Timeout",
               "The server did not receive a timely response from an upstream server."},
    StatusText{510, "Not Extended",
               "Further extensions to the request are required for the server to fulfill it."},
};

const StatusText* find_status_text(unsigned code) {
  auto found = std::find_if(kStatusTexts.begin(), kStatusTexts.end(),
                            [code](const StatusText& entry) { return entry.code == code; });
  return found == kStatusTexts.end() ? nullptr : &*found;
}

// One entry of an Accept header.
struct MediaRange {
  std::string_view top;
  std::string_view sub;
  std::optional<double> weight;  // the q parameter, when given
  std::size_t parameter_count = 0;

  int specificity() const { return (top != "*" ? 1 : 0) + (sub != "*" ? 1 : 0); }
};

// RFC 9110 token characters: the only ones a type, subtype or parameter name may hold.
bool is_token(std::string_view text) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

// A weight is a number from 0 to 1 with at most three decimals ("0.5", "1", "1.000").
std::optional<double> parse_weight(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  double weight = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), weight);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (weight < 0 || weight > 1) return std::nullopt;
  return weight;
}

// Parses "type/subtype; name=value; q=0.5"; no value for a malformed entry.
std::optional<MediaRange> parse_media_range(std::string_view entry) {
  std::size_t semicolon = entry.find(';');
  std::string_view type = trim_blanks(entry.substr(0, semicolon));
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MediaRange range;
  range.top = type.substr(0, slash);
  range.sub = type.substr(slash + 1);
  if (!is_token(range.top) || !is_token(range.sub)) return std::nullopt;
  if (range.top == "*" && range.sub != "*") return std::nullopt;

  while (semicolon != std::string_view::npos) {
    entry.remove_prefix(semicolon + 1);
    semicolon = entry.find(';');
    std::string_view parameter = entry.substr(0, semicolon);
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view name = trim_blanks(parameter.substr(0, equals));
    if (!is_token(name)) return std::nullopt;
    if (equals_ignoring_case(name, "q")) {
      range.weight = parse_weight(trim_blanks(parameter.substr(equals + 1)));
      if (!range.weight) return std::nullopt;
    }
    ++range.parameter_count;
  }
  return range;
}

// Whether `candidate` replaces `current` as the preferred type.
bool replaces(const MediaRange& candidate, const MediaRange& current) {
  if (!candidate.weight && current.weight) return true;
  if (candidate.weight.value_or(0.0) > current.weight.value_or(1.0)) return true;
  if (candidate.specificity() > current.specificity()) return true;
  return equals_ignoring_case(candidate.top, current.top) &&
         equals_ignoring_case(candidate.sub, current.sub) &&
         candidate.parameter_count > current.parameter_count;
}

}  // namespace

std::string_view status_reason(unsigned code) {
  const StatusText* text = find_status_text(code);
  return text ? text->reason : "Unknown Error";
}

std::string_view status_description(unsigned code) {
  const StatusText* text = find_status_text(code);
  return text ? text->description : "An unknown error has occurred.";
}

bool prefers_json(std::string_view accept_header) {
  std::optional<MediaRange> preferred;
  while (true) {
    std::size_t comma = accept_header.find(',');
    std::optional<MediaRange> range = parse_media_range(accept_header.substr(0, comma));
    if (range && (!preferred || replaces(*range, *preferred))) preferred = range;
    if (comma == std::string_view::npos) break;
    accept_header.remove_prefix(comma + 1);
  }
  return preferred && equals_ignoring_case(preferred->top, "application") &&
         equals_ignoring_case(preferred->sub, "json");
}

bool accepts_json(std::string_view accept_header) {
  while (true) {
    std::size_t comma = accept_header.find(',');
    std::optional<MediaRange> range = parse_media_range(accept_header.substr(0, comma));
    if (range && equals_ignoring_case(range->top, "application") && equals_ignoring_case(range->sub, "json") &&
        range->weight.value_or(1.0) > 0) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    accept_header.remove_prefix(comma + 1);
  }
}

std::string error_document_json(unsigned code) {
  // The texts hold no character that JSON needs escaped.
  return fmt::format(
      "{{\n"
      "  \"error\": {{\n"
      "    \"code\": {},\n"
      "    \"reason\": \"{}\",\n"
      "    \"description\": \"{}\"\n"
      "  }}\n"
      "}}",
      code, status_reason(code), status_description(code));
}

std::string error_document_html(unsigned code, std::string_view ident_footer) {
  std::string footer;
  footer.reserve(ident_footer.size());
  for (char c : ident_footer) {
    switch (c) {
      case '&': footer += "&amp;"; break;
      case '<': footer += "&lt;"; break;
      case '>': footer += "&gt;"; break;
      case '"': footer += "&quot;"; break;
      default: footer += c;
    }
  }
  std::string_view reason = status_reason(code);
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "    <meta charset=\"utf-8\">\n"
      "    <meta name=\"color-scheme\" content=\"light dark\">\n"
      "    <title>{0} {1}</title>\n"
      "</head>\n"
      "<body align=\"center\">\n"
      "    <div role=\"main\" align=\"center\">\n"
      "        <h1>{0}: {1}</h1>\n"
      "        <p>{2}</p>\n"
      "        <hr />\n"
      "    </div>\n"
      "    <div role=\"contentinfo\" align=\"center\">\n"
      "        <small>{3}</small>\n"
      "    </div>\n"
      "</body>\n"
      "</html>",
      code, reason, status_description(code), footer);
}

ErrorDocument make_error_document(unsigned code, std::string_view accept_header,
                                  std::string_view ident_footer) {
  if (prefers_json(accept_header)) {
    return {std::string(kApplicationJson), error_document_json(code)};
  }
  return {std::string(kTextHtml), error_document_html(code, ident_footer)};
}

}  // namespace pelk::web
