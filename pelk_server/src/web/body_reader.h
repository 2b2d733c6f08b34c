#pragma once
// Reading a request's body on a connection in the way its route asks: buffered whole up to the
// route's named limit, copied into the route's upload sink up to its stream limit, or read and
// dropped for routes that take none. Every read has a deadline; "Expect: 100-continue" is answered
// once, just before the first body byte is read. An outcome that leaves body bytes unread means
// the connection cannot carry another request.

#include "web/blocking_pool.h"
#include "web/http_types.h"
#include "web/router.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pelk::web {

// The session's parser: the header is read first, then the body piece by piece into our buffers.
using RequestParser = http::request_parser<http::buffer_body>;

// What reading the body left behind.
struct BodyOutcome {
  std::string body;                      // buffered bodies
  std::optional<UploadResult> upload;    // streamed bodies
  std::optional<Response> early_answer;  // answered without running the handlers
  bool body_unread = false;              // the connection cannot carry another request
};

// The body of a BodyMode::buffered route, up to the `limits` entry the route names (1 MiB when it
// names none there). A larger body is answered 413 and a broken one 400, both early.
// `continue_sent` records whether the interim 100 Continue went out.
boost::asio::awaitable<BodyOutcome> read_buffered_body(boost::beast::tcp_stream& stream,
                                                       boost::beast::flat_buffer& buffer,
                                                       RequestParser& parser, const Route& route,
                                                       const std::map<std::string, std::uint64_t, std::less<>>& limits,
                                                       bool& continue_sent);

// The body of a BodyMode::streamed route, copied into the sink that the route opens (on the
// blocking pool) up to Route::stream_limit. When the route refuses the upload, its answer comes
// back early and the body stays unread.
boost::asio::awaitable<BodyOutcome> stream_body(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                                RequestParser& parser, const Candidate& candidate,
                                                BlockingPool& pool, bool& continue_sent);

// Reads and drops the body of a request whose route takes none, up to 1 MiB; past that the body
// is left unread.
boost::asio::awaitable<BodyOutcome> discard_body(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                                 RequestParser& parser, bool& continue_sent);

}  // namespace pelk::web
