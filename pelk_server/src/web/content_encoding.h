#pragma once
// gzip for answers that a client takes compressed. A handler marks a string body as compressible
// (Response::compressible: the rendered pages); the response writer then compresses it when the
// request's Accept-Encoding takes gzip and the body is large enough to gain from it, and says in
// Vary that the answer depends on that header.

#include "web/http_types.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::web {

// Smaller bodies go as they are: the gzip framing and a round of zlib cost more than they save.
inline constexpr std::size_t kMinCompressedBody = 1024;

// True when an Accept-Encoding value takes gzip: "gzip" or "x-gzip" with a q-value above 0, or,
// when neither is named, "*" with one. Codings compare without regard to case; an empty or absent
// value takes nothing.
bool accepts_gzip(std::string_view accept_encoding);


// For a compressible response: adds "Accept-Encoding" to Vary; then, when `request` takes gzip,
// the body is a string of at least kMinCompressedBody bytes and no Content-Encoding is set yet,
// replaces the body by its gzip form, sets "Content-Encoding: gzip", and gives a strong ETag
// "x" the form's own tag "x-gzip". The response is then no longer compressible, so a second call
// leaves it as it is, as it does a response that never was; the body stays when compression fails.
void compress_if_accepted(Response& response, const RequestHeader& request);

}  // namespace pelk::web
