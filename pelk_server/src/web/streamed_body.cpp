#include "web/streamed_body.h"

#include "pelk_common/log.h"
#include "web/as_tuple.h"
#include "web/progress_write.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::size_t kBufferSize = BodyStream::kStreamBufferSize;

// The hand-over between the producer's thread and the connection. The producer appends to
// `filling_`; the connection swaps it for its emptied buffer and writes that out, so two buffers
// at most are held. The connection waits on `wake_` (an io-context timer set to expire at once to
// wake it); the producer waits on `space_`. Every handler posted to the connection's context holds
// a reference, and the producer hands its own over with finish(), so the last reference (and the
// timer) always goes on the connection's context.
class StreamPipe final : public BodyStream, public std::enable_shared_from_this<StreamPipe> {
 public:
  StreamPipe(asio::any_io_executor executor, std::optional<std::uint64_t> limit)
      : executor_(executor), wake_(executor), limit_(limit) {}

  // Producer side.
  bool write(const char* data, std::size_t size) override {
    std::unique_lock lock(mutex_);
    if (cancelled_) return false;
    if (limit_ && size > *limit_ - accepted_) {
      // More than the declared length: the answer is wrong, and nothing of it may complete it.
      overflowed_ = true;
      cancel_locked();
      return false;
    }
    while (size > 0) {
      space_.wait(lock, [&] { return cancelled_ || filling_.size() < kBufferSize; });
      if (cancelled_) return false;
      if (filling_.capacity() < kBufferSize) filling_.reserve(kBufferSize);
      std::size_t taken = std::min(size, kBufferSize - filling_.size());
      filling_.append(data, taken);
      data += taken;
      size -= taken;
      accepted_ += taken;
      wake_connection_locked();
    }
    return true;
  }

  const std::atomic<bool>& cancelled() const override { return cancelled_; }

  // The producer returned; `pipe` is the producer's reference, handed to the connection's context.
  static void finish(std::shared_ptr<StreamPipe> pipe, std::error_code result) {
    StreamPipe& self = *pipe;
    std::lock_guard lock(self.mutex_);
    self.finished_ = true;
    self.result_ = result;
    self.connection_waiting_ = false;
    asio::post(self.executor_, [pipe = std::move(pipe)] { pipe->wake_.expires_at(Clock::time_point::min()); });
  }

  // Connection side, on its io context.
  enum class Next { data, finished, wait };

  // Hands over the filled buffer in exchange for `emptied`, or says that the producer is done, or
  // prepares the wait for either.
  Next next(std::string& emptied) {
    wake_.expires_at(Clock::time_point::max());
    std::lock_guard lock(mutex_);
    if (!filling_.empty()) {
      emptied.clear();
      filling_.swap(emptied);
      space_.notify_all();
      return Next::data;
    }
    if (finished_) return Next::finished;
    connection_waiting_ = true;
    return Next::wait;
  }

  asio::awaitable<void> wait() { co_await wake_.async_wait(kAsTuple); }

  // The client went, stalled, or the connection is being shut down.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancel_locked();
    wake_.expires_at(Clock::time_point::min());
  }

  bool is_cancelled() const { return cancelled_; }
  bool overflowed() const {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }
  std::error_code result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::uint64_t accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  using Clock = asio::steady_timer::clock_type;

  void cancel_locked() {
    cancelled_ = true;
    space_.notify_all();
  }

  void wake_connection_locked() {
    if (!connection_waiting_) return;
    connection_waiting_ = false;
    asio::post(executor_, [self = shared_from_this()] { self->wake_.expires_at(Clock::time_point::min()); });
  }

  asio::any_io_executor executor_;
  asio::steady_timer wake_;  // touched on the connection's context only
  const std::optional<std::uint64_t> limit_;

  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::string filling_;
  std::uint64_t accepted_ = 0;
  bool connection_waiting_ = false;
  bool finished_ = false;
  bool overflowed_ = false;
  std::error_code result_;
  std::atomic<bool> cancelled_{false};
};

// While the producer works, a client that resets the connection is noticed at once, not at the
// next write. An end of stream or pipelined bytes end the watch: a half-closed client may still be
// reading, and the next write tells.
class ResetWatch {
 public:
  ResetWatch(beast::tcp_stream& stream, std::shared_ptr<StreamPipe> pipe)
      : state_(std::make_shared<State>(State{&stream.socket(), std::move(pipe), true})) {
    arm(state_);
  }
  ~ResetWatch() {
    state_->active = false;
    boost::system::error_code ignored;
    state_->socket->cancel(ignored);
  }
  ResetWatch(const ResetWatch&) = delete;
  ResetWatch& operator=(const ResetWatch&) = delete;

 private:
  struct State {
    asio::ip::tcp::socket* socket;
    std::shared_ptr<StreamPipe> pipe;
    bool active;  // cleared before the socket may go away
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->socket->async_wait(asio::socket_base::wait_read, [state](const boost::system::error_code& ec) {
      if (ec || !state->active) return;
      char byte = 0;
      ssize_t peeked = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm(state);
      } else if (peeked < 0) {
        state->pipe->cancel();
      }
    });
  }

  std::shared_ptr<State> state_;
};

// Writes one piece of the body in its framing.
asio::awaitable<boost::system::error_code> write_piece(beast::tcp_stream& stream, const std::string& data,
                                                       BodyFraming framing, std::chrono::milliseconds timeout) {
  if (framing != BodyFraming::chunked) {
    const std::array pieces{asio::buffer(data)};
    co_return co_await write_with_progress(stream, pieces, timeout);
  }
  const std::string size_line = fmt::format("{:x}\r\n", data.size());
  const std::array pieces{asio::buffer(size_line), asio::buffer(data), asio::buffer("\r\n", 2)};
  co_return co_await write_with_progress(stream, pieces, timeout);
}

}  // namespace

asio::awaitable<bool> send_streamed_body(beast::tcp_stream& stream, BodyProducer producer, BodyFraming framing,
                                         std::optional<std::uint64_t> content_length, BlockingPool& pool,
                                         std::chrono::milliseconds write_timeout,
                                         ConnectionTracker::Connection* connection, std::uint64_t& bytes_sent) {
  auto pipe = std::make_shared<StreamPipe>(stream.get_executor(),
                                           framing == BodyFraming::content_length ? content_length : std::nullopt);
  if (connection != nullptr) connection->interrupt = [pipe] { pipe->cancel(); };
  pool.post([pipe, producer = std::move(producer)]() mutable {
    std::error_code result;
    try {
      result = producer(*pipe);
    } catch (const std::exception& error) {
      logger().error("A streamed response's producer failed: {}.", escape_controls(error.what()));
      result = std::make_error_code(std::errc::io_error);
    } catch (...) {
      logger().error("A streamed response's producer failed.");
      result = std::make_error_code(std::errc::io_error);
    }
    // What the producer holds (locks, files) is released before the connection goes on.
    producer = nullptr;
    StreamPipe::finish(std::move(pipe), result);
  });

  std::string sending;
  {
    ResetWatch watch(stream, pipe);
    for (;;) {
      StreamPipe::Next next = pipe->next(sending);
      if (next == StreamPipe::Next::finished) break;
      if (next == StreamPipe::Next::wait) {
        co_await pipe->wait();
        continue;
      }
      // After a cancel the producer is only waited for; what it still hands over is dropped.
      if (pipe->is_cancelled()) continue;
      if (auto ec = co_await write_piece(stream, sending, framing, write_timeout)) {
        pipe->cancel();
      } else {
        bytes_sent += sending.size();
      }
    }
  }
  if (connection != nullptr) connection->interrupt = nullptr;

  if (pipe->overflowed()) {
    logger().warn("A streamed response was cut off: its producer wrote past the declared length.");
    flush_log();
    co_return false;
  }
  // A producer told to stop (the client went or stalled, or a shutdown) fails as a consequence.
  if (pipe->is_cancelled()) co_return false;
  if (std::error_code result = pipe->result()) {
    logger().warn("A streamed response was cut off after its head: {}.", escape_controls(result.message()));
    flush_log();
    co_return false;
  }
  if (framing == BodyFraming::content_length && pipe->accepted() != content_length.value_or(0)) {
    logger().warn("A streamed response was cut off: its producer wrote {} of {} declared bytes.", pipe->accepted(),
                  content_length.value_or(0));
    flush_log();
    co_return false;
  }
  if (framing == BodyFraming::chunked) {
    const std::array last_chunk{asio::buffer("0\r\n\r\n", 5)};
    if (co_await write_with_progress(stream, last_chunk, write_timeout)) co_return false;
  }
  co_return true;
}

}  // namespace pelk::web
