#include "web/progress_write.h"

#include "web/as_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The most one sendfile call moves (the kernel's own cap is a little below 2 GiB).
constexpr std::uint64_t kLargestSendfile = 1u << 30;

// Waits until the socket can take more bytes, or the timeout passes (beast::error::timeout, and
// the socket is closed as the stream's own timeouts do).
asio::awaitable<boost::system::error_code> wait_writable(beast::tcp_stream& stream,
                                                         std::chrono::milliseconds timeout) {
  auto& socket = stream.socket();
  asio::steady_timer timer(stream.get_executor(), timeout);
  auto [order, wait_error, timer_error] =
      co_await asio::experimental::make_parallel_group(socket.async_wait(asio::socket_base::wait_write, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return beast::error::timeout;
  }
  co_return wait_error;
}

}  // namespace

asio::awaitable<boost::system::error_code> write_with_progress(beast::tcp_stream& stream,
                                                               std::span<const asio::const_buffer> pieces,
                                                               std::chrono::milliseconds timeout) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(pieces);
  while (asio::buffer_size(rest) > 0) {
    stream.expires_after(timeout);
    auto [ec, written] = co_await stream.async_write_some(rest, kAsTuple);
    if (ec) co_return ec;
    rest.consume(written);
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> send_file_with_progress(beast::tcp_stream& stream, int file_descriptor,
                                                                   std::uint64_t offset, std::uint64_t length,
                                                                   std::chrono::milliseconds timeout) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  auto position = static_cast<off_t>(offset);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    ssize_t sent = ::sendfile(socket.native_handle(), file_descriptor, &position,
                              static_cast<std::size_t>(std::min(remaining, kLargestSendfile)));
    if (sent > 0) {
      remaining -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return asio::error::eof;  // the file is shorter than it was
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
    if (auto wait_error = co_await wait_writable(stream, timeout)) co_return wait_error;
  }
  co_return boost::system::error_code{};
}

}  // namespace pelk::web
