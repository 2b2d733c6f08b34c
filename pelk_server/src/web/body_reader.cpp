#include "web/body_reader.h"

#include "pelk_common/ascii.h"
#include "pelk_common/log.h"
#include "web/as_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyChunk = 64 * 1024;
// A body read that makes no progress for this long ends the connection.
constexpr auto kBodyReadTimeout = std::chrono::seconds(30);
// Bodies of routes that take none are read and dropped up to this size.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;
constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;
// Told to a push refused for want of an upload slot.
constexpr unsigned kUploadRetrySeconds = 5;

struct BodyChunk {
  boost::system::error_code error;
  std::size_t size = 0;
  bool too_slow = false;  // the body fell below the rate floor
};

// The parser keeps a reference to its chunk-header callback: one stateless object serves all.
struct ChunkExtensionCheck {
  void operator()(std::uint64_t, beast::string_view extensions, boost::system::error_code& ec) const {
    if (extensions.size() > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
  }
};
ChunkExtensionCheck chunk_extension_check;

std::size_t field_count(const RequestHeader& header) {
  return static_cast<std::size_t>(std::distance(header.begin(), header.end()));
}

// The trailer fields, counted as they would stand on the wire, past the limit.
bool trailers_too_large(const BodyConnection& from) {
  const RequestHeader& header = from.parser.get().base();
  std::size_t index = 0, bytes = 0;
  for (const auto& field : header) {
    if (index++ < from.header_fields) continue;
    bytes += field.name_string().size() + field.value().size() + 4;
  }
  return bytes > kTrailerLimit;
}

// Broken framing or a limit of ours, as opposed to a client that went away or went silent.
bool is_framing_error(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

// Cancels the stream's reads at the rate floor's deadline unless it is disarmed first. Unlike the
// stream's own timeout it leaves the socket open, so that the 408 can still be written.
class RateWatchdog {
 public:
  RateWatchdog(beast::tcp_stream& stream, Clock::time_point deadline)
      : state_(std::make_shared<State>(State{&stream})), timer_(stream.get_executor(), deadline) {
    // Runs on the connection's own context; a handler that comes after the disarm does nothing.
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->armed) return;
      state->fired = true;
      state->stream->cancel();
    });
  }
  ~RateWatchdog() {
    state_->armed = false;
    timer_.cancel();
  }
  RateWatchdog(const RateWatchdog&) = delete;
  RateWatchdog& operator=(const RateWatchdog&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    beast::tcp_stream* stream;
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// Reads the next piece of the body into [data, data + capacity). The bytes delivered are
// counted before the error is looked at: the last piece can arrive together with an error.
asio::awaitable<BodyChunk> read_body_chunk(BodyConnection& from, UploadPace& pace, char* data,
                                           std::size_t capacity) {
  RequestParser& parser = from.parser;
  parser.get().body().data = data;
  parser.get().body().size = capacity;
  const Clock::time_point read_deadline = Clock::now() + kBodyReadTimeout;
  const Clock::time_point floor_deadline = pace.deadline();
  from.stream.expires_at(read_deadline);
  // Most bodies are far ahead of the floor: only a read that could outlast it gets a watchdog.
  std::optional<RateWatchdog> watchdog;
  if (floor_deadline < read_deadline) watchdog.emplace(from.stream, floor_deadline);
  auto [ec, ignored] = co_await http::async_read_some(from.stream, from.buffer, parser, kAsTuple);
  BodyChunk chunk{ec, capacity - parser.get().body().size};
  if (chunk.error == http::error::need_buffer) chunk.error = {};
  if (chunk.size > 0) from.connection.mark_progress();
  pace.add(chunk.size);
  // A body that is complete is taken, however long it took.
  chunk.too_slow = !parser.is_done() && ((watchdog && watchdog->fired()) || pace.too_slow(Clock::now()));
  if (!chunk.error && parser.is_done() && parser.chunked() && trailers_too_large(from)) {
    chunk.error = http::error::header_limit;
  }
  co_return chunk;
}

bool expects_continue(const RequestHeader& header) {
  auto expect = header[http::field::expect];
  return expect.size() == 12 && equals_ignoring_case(expect, "100-continue");
}

asio::awaitable<void> send_continue(BodyConnection& from) {
  const RequestHeader& header = from.parser.get().base();
  if (from.continue_sent || !expects_continue(header)) co_return;
  from.continue_sent = true;
  http::response<http::empty_body> interim{http::status::continue_, header.version()};
  from.stream.expires_after(kBodyReadTimeout);
  co_await http::async_write(from.stream, interim, kAsTuple);
}

// The early answer for a body that stopped short: too slow (408) or badly framed (400). None when
// the client has gone or gone silent: nobody would read an answer.
// `request_name` may be the client's own target.
std::optional<Response> refusal_of(const BodyChunk& piece, std::string_view request_name,
                                   const UploadRateFloor& floor) {
  if (piece.too_slow) {
    logger().warn("Request body of {} refused: slower than {} bytes per second.", escape_controls(request_name),
                  floor.bytes_per_second);
    return Response::document(http::status::request_timeout);
  }
  if (is_framing_error(piece.error)) {
    logger().warn("Request body of {} could not be read: {}.", escape_controls(request_name), piece.error.message());
    return Response::document(http::status::bad_request);
  }
  return std::nullopt;
}

}  // namespace

void limit_chunk_extensions(RequestParser& parser) { parser.on_chunk_header(chunk_extension_check); }

BodyConnection::BodyConnection(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                               ConnectionTracker::Connection& connection, UploadRateFloor rate_floor)
    : stream(stream),
      buffer(buffer),
      parser(parser),
      connection(connection),
      rate_floor(rate_floor),
      header_fields(field_count(parser.get().base())) {}

asio::awaitable<BodyOutcome> read_buffered_body(BodyConnection& from, const Route& route,
                                                const std::map<std::string, std::uint64_t, std::less<>>& limits) {
  BodyOutcome outcome;
  RequestParser& parser = from.parser;
  std::uint64_t limit = kDefaultBodyLimit;
  if (auto found = limits.find(route.body_limit_name); found != limits.end()) limit = found->second;
  auto refuse = [&] {
    logger().warn("Request body of {} refused: larger than the `{}` limit of {} bytes.", route.name,
                  route.body_limit_name, limit);
    outcome.early_answer = Response::document(http::status::payload_too_large);
    outcome.body_unread = true;
  };
  if (auto length = parser.content_length(); length && *length > limit) {
    refuse();
    co_return outcome;
  }
  co_await send_continue(from);
  UploadPace pace(from.rate_floor, Clock::now());
  std::vector<char> chunk(kBodyChunk);
  while (!parser.is_done()) {
    BodyChunk piece = co_await read_body_chunk(from, pace, chunk.data(), chunk.size());
    outcome.body.append(chunk.data(), piece.size);
    if (outcome.body.size() > limit) {
      refuse();
      outcome.body.clear();
      co_return outcome;
    }
    if (piece.error || piece.too_slow) {
      outcome.early_answer = refusal_of(piece, route.name, from.rate_floor);
      if (!outcome.early_answer) {
        logger().warn("Request body of {} could not be read: {}.", route.name, piece.error.message());
        outcome.early_answer = Response::document(http::status::bad_request);
      }
      outcome.body.clear();
      outcome.body_unread = true;
      co_return outcome;
    }
  }
  co_return outcome;
}

asio::awaitable<BodyOutcome> stream_body(BodyConnection& from, const Candidate& candidate, BlockingPool& pool,
                                         UploadSlots& slots) {
  BodyOutcome outcome;
  RequestParser& parser = from.parser;
  const Route& route = *candidate.route;
  const RequestHeader& header = parser.get().base();
  outcome.upload_slot = slots.try_acquire();
  if (!outcome.upload_slot.held()) {
    logger().warn("Request body of {} refused: {} uploads are in flight, the `max_uploads` setting.", route.name,
                  slots.limit());
    Response busy = Response::document(http::status::service_unavailable);
    busy.headers.set(http::field::retry_after, std::to_string(kUploadRetrySeconds));
    outcome.early_answer = std::move(busy);
    outcome.body_unread = !parser.is_done();
    co_return outcome;
  }
  // Waiting for a pool thread is the server's turn, not a stalled client.
  from.connection.serving = true;
  auto opened = co_await run_blocking(pool, [&route, &header, &candidate] {
    return route.open_upload(header, *candidate.params);
  });
  from.connection.serving = false;
  from.connection.mark_progress();
  if (!opened) {
    logger().error("Opening the upload of {} failed: {}.", route.name, escape_controls(opened.error().what));
    outcome.early_answer = Response::empty(http::status::internal_server_error);
    outcome.body_unread = !parser.is_done();
    co_return outcome;
  }
  if (auto* answer = std::get_if<Outcome>(&*opened)) {
    if (auto* response = std::get_if<Response>(answer)) {
      outcome.early_answer = std::move(*response);
    } else {
      outcome.early_answer = Response::document(std::get<Forward>(*answer).status);
    }
    outcome.body_unread = !parser.is_done();
    co_return outcome;
  }
  UploadResult result;
  result.sink = std::move(std::get<std::unique_ptr<UploadSink>>(*opened));
  co_await send_continue(from);
  UploadPace pace(from.rate_floor, Clock::now());
  const std::uint64_t limit = route.stream_limit;
  std::vector<char> chunk(kBodyChunk);
  std::optional<BodyChunk> stopped;  // the piece that ended the body early
  while (!parser.is_done()) {
    std::uint64_t room = limit - result.bytes_received;
    if (room == 0) {
      // At the limit: one more byte decides whether the body was complete.
      char extra = 0;
      BodyChunk piece = co_await read_body_chunk(from, pace, &extra, 1);
      if (piece.size > 0) {
        result.exceeded_limit = true;
        break;
      }
      if (piece.error || piece.too_slow) {
        stopped = piece;
        break;
      }
      continue;
    }
    std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room));
    BodyChunk piece = co_await read_body_chunk(from, pace, chunk.data(), capacity);
    if (piece.size > 0) {
      if (std::error_code write_error = result.sink->write(chunk.data(), piece.size)) {
        result.error = write_error;
        break;
      }
      result.bytes_received += piece.size;
    }
    if (piece.error || piece.too_slow) {
      stopped = piece;
      break;
    }
  }
  outcome.body_unread = !parser.is_done();
  if (stopped) {
    // A body cut off by us is answered here, and what was written of it goes with the sink.
    outcome.early_answer = refusal_of(*stopped, route.name, from.rate_floor);
    if (outcome.early_answer) co_return outcome;
    result.error = stopped->error;
  }
  outcome.upload = std::move(result);
  co_return outcome;
}

asio::awaitable<BodyOutcome> discard_body(BodyConnection& from, std::string_view request_name) {
  BodyOutcome outcome;
  RequestParser& parser = from.parser;
  if (parser.is_done()) co_return outcome;
  if (auto length = parser.content_length(); length && *length > kDiscardLimit) {
    outcome.body_unread = true;
    co_return outcome;
  }
  co_await send_continue(from);
  UploadPace pace(from.rate_floor, Clock::now());
  std::vector<char> chunk(kBodyChunk);
  std::uint64_t dropped = 0;
  while (!parser.is_done() && dropped <= kDiscardLimit) {
    BodyChunk piece = co_await read_body_chunk(from, pace, chunk.data(), chunk.size());
    dropped += piece.size;
    if (piece.error || piece.too_slow) {
      outcome.early_answer = refusal_of(piece, request_name, from.rate_floor);
      break;
    }
  }
  outcome.body_unread = !parser.is_done();
  co_return outcome;
}

}  // namespace pelk::web
