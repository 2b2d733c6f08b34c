#pragma once
// Reading a request's body on a connection in the way its route asks: buffered whole up to the
// route's named limit, copied into the route's upload sink up to its stream limit, or read and
// dropped for routes that take none. Every read has a deadline, and the body as a whole a rate
// floor (upload_rate.h): a body that falls below it is answered 408. Chunked framing is bounded:
// chunk extensions, trailers and the connection's read buffer have limits, and a body that passes
// one, or whose framing is broken, is answered 400. "Expect: 100-continue" is answered once, just
// before the first body byte is read. An outcome that leaves body bytes unread means the
// connection cannot carry another request.

#include "web/blocking_pool.h"
#include "web/connection_tracker.h"
#include "web/http_types.h"
#include "web/router.h"
#include "web/upload_rate.h"
#include "web/upload_slots.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::web {

// The session's parser: the header is read first, then the body piece by piece into our buffers.
using RequestParser = http::request_parser<http::buffer_body>;

// The most a connection's read buffer holds. A chunk-size line or a trailer section must fit in
// it whole before the parser takes it, so this bounds what a client can make us hold with either;
// it is larger than the header limit and than one body read.
inline constexpr std::size_t kReadBufferLimit = 64 * 1024;
// Bytes of extensions a chunk-size line may carry; trailer fields a chunked body may end with
// (names, values and their separators).
inline constexpr std::size_t kChunkExtensionLimit = 4 * 1024;
inline constexpr std::size_t kTrailerLimit = 16 * 1024;

// Refuses chunk-size lines with more than kChunkExtensionLimit bytes of extensions. Call before
// the body is read.
void limit_chunk_extensions(RequestParser& parser);

// The connection a body comes from, once its header has been read.
struct BodyConnection {
  BodyConnection(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                 ConnectionTracker::Connection& connection, UploadRateFloor rate_floor);

  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;
  RequestParser& parser;
  ConnectionTracker::Connection& connection;  // marked with progress at every piece of body read
  UploadRateFloor rate_floor;
  std::size_t header_fields;   // fields of the header; a chunked body's trailers come after them
  bool continue_sent = false;  // the interim 100 Continue went out
};

// What reading the body left behind.
struct BodyOutcome {
  std::string body;                      // buffered bodies
  std::optional<UploadResult> upload;    // streamed bodies
  std::optional<Response> early_answer;  // answered without running the handlers
  bool body_unread = false;              // the connection cannot carry another request
  UploadSlot upload_slot;                // streamed bodies: held until the request is answered
};

// The body of a BodyMode::buffered route, up to the `limits` entry the route names (1 MiB when it
// names none there). A larger body is answered 413 and a broken one 400, both early.
boost::asio::awaitable<BodyOutcome> read_buffered_body(BodyConnection& from, const Route& route,
                                                       const std::map<std::string, std::uint64_t, std::less<>>& limits);

// The body of a BodyMode::streamed route, copied into the sink that the route opens (on the
// blocking pool) up to Route::stream_limit. The upload first takes one of `slots`: when none is
// free the answer is 503 with Retry-After, before the sink is opened. When the route refuses the
// upload, or its opener throws (500), its answer comes back early and the body stays unread.
boost::asio::awaitable<BodyOutcome> stream_body(BodyConnection& from, const Candidate& candidate, BlockingPool& pool,
                                                UploadSlots& slots);

// Reads and drops the body of a request whose route takes none, up to 1 MiB; past that the body
// is left unread. `request_name` names the request in log lines.
boost::asio::awaitable<BodyOutcome> discard_body(BodyConnection& from, std::string_view request_name);

}  // namespace pelk::web
