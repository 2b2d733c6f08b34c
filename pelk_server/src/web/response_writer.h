#pragma once
// Puts a handler's Response on the wire: the default error document when the response asks for
// one (JSON or HTML by the request's Accept header, the HTML footer naming `ident`), the handler's
// own header fields, Content-Type, the default headers, Date, then framing for the request's
// method. Small string bodies leave in one gathered write with a head we serialize ourselves, byte
// for byte as Beast would write it.

#include "web/http_types.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelk::web {

// Fills in the default error document when `response.error_document` is set: its body and
// Content-Type replace the handler's and any file is dropped. `accept_header` is empty when the
// request has none; with no `ident` the HTML footer is empty. Otherwise leaves `response` as it is.
void fill_error_document(Response& response, std::string_view accept_header,
                         const std::optional<std::string>& ident);

// The status line and header fields as Beast writes them: "HTTP/1.1 200 OK", then one
// "Name: value" line per field in order, then the empty line.
std::string serialize_head(const http::response_header<>& head);

// Writes `response` as the answer to `request` (null when the request could not be read). A HEAD
// request gets the header alone, with the Content-Length the body would have. Returns the write's
// error, if any.
boost::asio::awaitable<boost::system::error_code> write_response(boost::beast::tcp_stream& stream,
                                                                 Response response,
                                                                 const RequestHeader* request,
                                                                 unsigned version, bool keep_alive,
                                                                 const std::optional<std::string>& ident);

}  // namespace pelk::web
