#include "web/progress_write.h"

#include "web/as_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A file answer is read and written in pieces of this size; as much again may wait unsent in the
// socket (TCP_NOTSENT_LOWAT).
constexpr std::size_t kFileChunk = 128 * 1024;

// The piece buffer of this thread. An answer holds it only between two waits for the socket, so
// the memory of file answers stays one piece per thread however many clients read slowly.
char* file_piece_buffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kFileChunk);
  return buffer.get();
}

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
                                                               std::chrono::milliseconds timeout,
                                                               ConnectionTracker::Connection* connection) {
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(pieces);
  while (asio::buffer_size(rest) > 0) {
    stream.expires_after(timeout);
    auto [ec, written] = co_await stream.async_write_some(rest, kAsTuple);
    if (ec) co_return ec;
    rest.consume(written);
    if (connection != nullptr) connection->mark_progress();
  }
  co_return boost::system::error_code{};
}

asio::awaitable<boost::system::error_code> send_file_with_progress(beast::tcp_stream& stream, std::string_view head,
                                                                   int file_descriptor, std::uint64_t offset,
                                                                   std::uint64_t length,
                                                                   std::chrono::milliseconds timeout,
                                                                   ConnectionTracker::Connection* connection) {
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int socket_descriptor = socket.native_handle();
  if (length > kFileChunk) {
    // Without it the kernel queues megabytes unsent behind the window; a failure only costs speed.
    const int unsent = static_cast<int>(kFileChunk);
    (void)::setsockopt(socket_descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  }
  std::uint64_t sent_of_file = 0;
  while (!head.empty() || sent_of_file < length) {
    // After a wait the rest of a piece is read again: the buffer is the thread's, not the answer's.
    char* piece = file_piece_buffer();
    std::size_t piece_size = 0;
    if (sent_of_file < length) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent_of_file, kFileChunk));
      const ssize_t got = ::pread(file_descriptor, piece, wanted, static_cast<off_t>(offset + sent_of_file));
      if (got == 0) co_return asio::error::eof;  // the file is shorter than it was
      if (got < 0) {
        if (errno == EINTR) continue;
        co_return boost::system::error_code(errno, boost::system::system_category());
      }
      piece_size = static_cast<std::size_t>(got);
    }
    std::size_t piece_sent = 0;
    bool full = false;
    while (!full && (!head.empty() || piece_sent < piece_size)) {
      std::array<iovec, 2> pieces{};
      std::size_t count = 0;
      if (!head.empty()) pieces[count++] = {const_cast<char*>(head.data()), head.size()};
      if (piece_sent < piece_size) pieces[count++] = {piece + piece_sent, piece_size - piece_sent};
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(socket_descriptor, &message, MSG_NOSIGNAL);
      if (sent > 0) {
        const auto taken = static_cast<std::size_t>(sent);
        const std::size_t of_head = std::min(taken, head.size());
        head.remove_prefix(of_head);
        piece_sent += taken - of_head;
        if (connection != nullptr) connection->mark_progress();
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return boost::system::error_code(errno, boost::system::system_category());
      } else {
        full = true;
      }
    }
    sent_of_file += piece_sent;
    if (full) {
      if (auto wait_error = co_await wait_writable(stream, timeout)) co_return wait_error;
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace pelk::web
