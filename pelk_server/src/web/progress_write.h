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
#include <string_view>

namespace pelk::web {

// Writes all of `pieces`, in order. Each time the socket takes bytes, `connection` (may be null)
// is marked as making progress, so that at the connection cap it does not count as stalled.
boost::asio::awaitable<boost::system::error_code> write_with_progress(
    boost::beast::tcp_stream& stream, std::span<const boost::asio::const_buffer> pieces,
    std::chrono::milliseconds timeout, ConnectionTracker::Connection* connection = nullptr);

// Sends `head`, then `length` bytes of the open file `file_descriptor` from `offset`, without
// moving the file's own position. A file that ends before is the error asio::error::eof (the answer
// would be short; the head may or may not have gone out). The file is read in pieces of 128 KiB
// into a buffer of the thread's (what a full socket left unsent is read again after the wait) and
// written from it, the head in the same write as the first piece; a socket sending more than one
// piece keeps at most that much queued unsent (TCP_NOTSENT_LOWAT).
// Not sendfile(2): with 8 clients of one 54 MB archive on loopback it made about 0.6x the answers
// per second of this copy, and the queue limit another 1.3x (bench/repeated_pull.sh).
boost::asio::awaitable<boost::system::error_code> send_file_with_progress(
    boost::beast::tcp_stream& stream, std::string_view head, int file_descriptor, std::uint64_t offset,
    std::uint64_t length, std::chrono::milliseconds timeout, ConnectionTracker::Connection* connection = nullptr);

}  // namespace pelk::web
