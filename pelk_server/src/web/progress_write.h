#pragma once
// Writing to a connection under a progress timeout: each time the socket takes some bytes, the
// client gets the whole write timeout again. A client that keeps receiving is never cut off, however
// long the answer; one that takes nothing for the timeout gets the error beast::error::timeout (the
// socket is then closed).

#include "web/connection_tracker.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <span>

namespace pelk::web {

// Writes all of `pieces`, in order. Each time the socket takes bytes, `connection` (may be null)
// is marked as making progress, so that at the connection cap it does not count as stalled.
boost::asio::awaitable<boost::system::error_code> write_with_progress(
    boost::beast::tcp_stream& stream, std::span<const boost::asio::const_buffer> pieces,
    std::chrono::milliseconds timeout, ConnectionTracker::Connection* connection = nullptr);

// Sends `length` bytes of the open file `file_descriptor` from `offset` with sendfile(2), without
// moving the file's own position. A file that ends before is an error (the answer would be short).
boost::asio::awaitable<boost::system::error_code> send_file_with_progress(
    boost::beast::tcp_stream& stream, int file_descriptor, std::uint64_t offset, std::uint64_t length,
    std::chrono::milliseconds timeout, ConnectionTracker::Connection* connection = nullptr);

}  // namespace pelk::web
