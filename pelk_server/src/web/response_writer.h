#pragma once
// Puts a handler's Response on the wire: the default error document when the response asks for
// one (JSON or HTML by the request's Accept header, the HTML footer naming `ident`), the request's
// conditions (conditional_request.h), the handler's own header fields, Content-Type, the default
// headers, Date, then framing for the request's method. String bodies leave in one gathered write
// with a head we serialize ourselves, byte for byte as Beast would write it; files are read in
// pieces and leave with the head in one write (progress_write.h); streamed bodies as their producer writes them (streamed_body.h). Every write is
// under the progress timeout of progress_write.h.

#include "web/blocking_pool.h"
#include "web/connection_tracker.h"
#include "web/http_types.h"
#include "web/styled_errors.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::web {

// Fills in the default error document when `response.error_document` is set: its body and
// Content-Type replace the handler's and any file is dropped. `accept_header` is empty when the
// request has none; with no `ident` the HTML footer is empty. Otherwise leaves `response` as it is.
// Where `styled` covers `target` and the request does not prefer JSON, the styled page of
// styled_errors.h is used instead when it renders.
void fill_error_document(Response& response, std::string_view accept_header,
                         const std::optional<std::string>& ident, const StyledErrors* styled = nullptr,
                         std::string_view target = {});

// The status line and header fields as Beast writes them: "HTTP/1.1 200 OK", then one
// "Name: value" line per field in order, then the empty line.
std::string serialize_head(const http::response_header<>& head);

// What a connection lends to the writing of its answers.
struct ResponseWriterContext {
  const std::optional<std::string>& ident;  // Server header and error-page footer; none: neither
  std::chrono::milliseconds write_timeout;  // for each write to make progress
  BlockingPool& pool;                       // runs the producers of streamed bodies
  ConnectionTracker::Connection* connection = nullptr;  // interrupted by a shutdown; may be null
  bool compress = true;  // gzip compressible bodies for requests that accept it
  const StyledErrors* styled_errors = nullptr;  // error pages of the HTML routes; none: default documents
};

struct WriteOutcome {
  boost::system::error_code error;  // the write failed or the connection was aborted: close it
  bool keep_alive = false;          // the connection may carry another request
  unsigned status = 0;              // the status sent (a conditional request may have changed it)
  std::uint64_t body_bytes = 0;     // body bytes the client took
};

// Writes `response` as the answer to `request` (null when the request could not be read; then
// `unread_target` is as much of its target as was read, for the styled error pages). A
// compressible body goes gzip-compressed where the request accepts it (content_encoding.h). A HEAD
// request gets the header alone, with the framing the body would have (its Content-Length when
// known), and a streamed body's producer is not run. A streamed body of unknown length goes
// chunked to HTTP/1.1 clients and until the connection closes to HTTP/1.0 ones. When a body fails
// after the head (a producer's error, a file that shrank) the connection is aborted, so that the
// client sees a broken transfer: closed before the declared length or the last chunk, or reset
// when the close itself would end the body.
boost::asio::awaitable<WriteOutcome> write_response(boost::beast::tcp_stream& stream, Response response,
                                                    const RequestHeader* request, unsigned version, bool keep_alive,
                                                    const ResponseWriterContext& context,
                                                    std::string_view unread_target = {});

}  // namespace pelk::web
