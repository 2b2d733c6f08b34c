#pragma once
// Conditional and partial answers for bodies held whole (an open file or a string): what a
// request's If-None-Match, Range and If-Range headers make of a 200 answer whose handler gave it an
// ETag. One byte range per request is served; a Range header that is malformed, names another unit
// or asks for several ranges is ignored, and the whole body goes out with 200.

#include "web/http_types.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelk::web {

struct ByteRange {
  std::uint64_t first = 0;   // offset of the first byte
  std::uint64_t length = 0;  // bytes, at least one

  bool operator==(const ByteRange&) const = default;
};

enum class RangeKind {
  ignored,        // absent, malformed, another unit, or more than one range: send the whole body
  satisfiable,    // `range` lies within the body
  unsatisfiable,  // no byte of the range exists (416)
};

struct ParsedRange {
  RangeKind kind = RangeKind::ignored;
  ByteRange range;  // satisfiable only
};

// Parses a Range value ("bytes=0-99", "bytes=100-", "bytes=-100") against a body of `size` bytes.
// A last position past the end is cut to the end; a suffix longer than the body takes all of it.
ParsedRange parse_range(std::string_view value, std::uint64_t size);

// True when an If-None-Match value ("*" or a list of entity tags) names `etag`, compared weakly
// (W/ prefixes ignored). A malformed list matches nothing it has not matched before the fault.
bool if_none_match_matches(std::string_view value, std::string_view etag);

// True when an If-Range value is an entity tag strongly equal to `etag` (neither weak). A date
// never matches: these answers carry no Last-Modified.
bool if_range_matches(std::string_view value, std::string_view etag);

// Applies the request's conditions to `response` when it qualifies: status 200, no error document,
// no stream, a file or string body, an ETag header, and a GET or HEAD request. It then gets
// `Accept-Ranges: bytes`, and becomes 304 without a body (If-None-Match matched), 416 with
// `Content-Range: bytes */SIZE` and no body, or, for GET only, 206 with its Content-Range: a string
// body is cut to the range here, while for a file the range to send is returned. Other responses
// are left alone.
[[nodiscard]] std::optional<ByteRange> apply_conditional_request(Response& response, const RequestHeader& request);

}  // namespace pelk::web
