#include "web/content_encoding.h"

#include "pelk_common/ascii.h"
#include "pelk_common/gzip_text.h"

namespace pelk::web {
namespace {

// A q-value that says "not acceptable": 0, 0., 0.0, 0.00 or 0.000.
bool is_zero_quality(std::string_view value) {
  if (value.empty() || value.front() != '0') return false;
  value.remove_prefix(1);
  if (value.empty()) return true;
  if (value.front() != '.') return false;
  value.remove_prefix(1);
  return value.size() <= 3 && value.find_first_not_of('0') == std::string_view::npos;
}

// The text before the first `separator` (all of it when there is none), taken off the front.
std::string_view take_piece(std::string_view& text, char separator) {
  const std::size_t at = text.find(separator);
  const std::string_view piece = text.substr(0, at);
  text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
  return piece;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;  // named: whether with a q-value above 0
  std::optional<bool> any;   // "*" likewise
  while (!accept_encoding.empty()) {
    std::string_view element = take_piece(accept_encoding, ',');
    const std::string_view coding = trim_blanks(take_piece(element, ';'));
    bool acceptable = true;
    while (!element.empty()) {
      const std::string_view parameter = trim_blanks(take_piece(element, ';'));
      if (starts_with_ignoring_case(parameter, "q=")) acceptable = !is_zero_quality(trim_blanks(parameter.substr(2)));
    }
    if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip")) {
      gzip = gzip.value_or(false) || acceptable;
    } else if (coding == "*") {
      any = any.value_or(false) || acceptable;
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

void compress_if_accepted(Response& response, const RequestHeader& request) {
  if (!response.compressible) return;
  response.compressible = false;
  auto vary = response.headers.find(http::field::vary);
  if (vary == response.headers.end()) {
    response.headers.set(http::field::vary, "Accept-Encoding");
  } else {
    response.headers.set(http::field::vary, std::string(vary->value()) + ", Accept-Encoding");
  }
  const bool body_is_string = !response.stream && !(response.file && response.file->is_open());
  if (!body_is_string || response.body.size() < kMinCompressedBody ||
      response.headers.find(http::field::content_encoding) != response.headers.end() ||
      !accepts_gzip(request[http::field::accept_encoding])) {
    return;
  }
  std::optional<std::string> compressed = gzip_text(response.body);
  if (!compressed) return;
  response.body = std::move(*compressed);
  response.headers.set(http::field::content_encoding, "gzip");
  auto etag = response.headers.find(http::field::etag);
  if (etag != response.headers.end()) {
    std::string_view tag = etag->value();
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') {
      response.headers.set(http::field::etag, std::string(tag.substr(0, tag.size() - 1)) + "-gzip\"");
    }
  }
}

}  // namespace pelk::web
