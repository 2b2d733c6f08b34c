#pragma once
// The connection's side of a streamed response body (Response::stream): runs the producer on the
// blocking pool and sends what it writes as it comes, with at most two buffers of
// BodyStream::kStreamBufferSize bytes waiting in memory. Each socket write gets the write timeout
// anew. When the client goes (a failed write, or a reset seen while the producer is busy), stalls
// past the timeout, or the connection is interrupted by a shutdown, the producer's writes fail and
// its cancelled() flag is set. The connection always waits for the producer to return, so no
// producer outlives its connection.

#include "web/blocking_pool.h"
#include "web/connection_tracker.h"
#include "web/http_types.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace pelk::web {

enum class BodyFraming {
  content_length,  // exactly the declared length, as it comes
  chunked,         // HTTP/1.1 chunks and the terminating last chunk
  until_close,     // as it comes; the end of the connection ends the body (HTTP/1.0)
};

// Sends the body that `producer` writes, after the head has gone out. True when the whole body
// went out (with content_length: exactly `content_length` bytes; chunked: with its last chunk);
// false when the connection must be aborted: the producer failed, the client went or stalled, or
// the connection was interrupted. `connection` (may be null) gets the interrupt hook meanwhile.
// `bytes_sent` grows by the body bytes the client took.
boost::asio::awaitable<bool> send_streamed_body(boost::beast::tcp_stream& stream, BodyProducer producer,
                                                BodyFraming framing, std::optional<std::uint64_t> content_length,
                                                BlockingPool& pool, std::chrono::milliseconds write_timeout,
                                                ConnectionTracker::Connection* connection, std::uint64_t& bytes_sent);

}  // namespace pelk::web
