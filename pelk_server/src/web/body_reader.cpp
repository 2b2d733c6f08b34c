#include "web/body_reader.h"

#include "pelk_common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;
// A body read that makes no progress for this long ends the connection.
constexpr auto kBodyReadTimeout = std::chrono::seconds(30);
// Bodies of routes that take none are read and dropped up to this size.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;
constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;

struct BodyChunk {
  boost::system::error_code error;
  std::size_t size = 0;
};

// Reads the next piece of the body into [data, data + capacity). The bytes delivered are
// counted before the error is looked at: the last piece can arrive together with an error.
asio::awaitable<BodyChunk> read_body_chunk(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           RequestParser& parser, char* data, std::size_t capacity) {
  parser.get().body().data = data;
  parser.get().body().size = capacity;
  stream.expires_after(kBodyReadTimeout);
  auto [ec, ignored] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
  BodyChunk chunk{ec, capacity - parser.get().body().size};
  if (chunk.error == http::error::need_buffer) chunk.error = {};
  co_return chunk;
}

bool expects_continue(const RequestHeader& header) {
  auto expect = header[http::field::expect];
  return expect.size() == 12 && beast::iequals(expect, "100-continue");
}

asio::awaitable<void> send_continue(beast::tcp_stream& stream, const RequestHeader& header, bool& sent) {
  if (sent || !expects_continue(header)) co_return;
  sent = true;
  http::response<http::empty_body> interim{http::status::continue_, header.version()};
  stream.expires_after(kBodyReadTimeout);
  co_await http::async_write(stream, interim, kAsTuple);
}

}  // namespace

asio::awaitable<BodyOutcome> read_buffered_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                RequestParser& parser, const Route& route,
                                                const std::map<std::string, std::uint64_t, std::less<>>& limits,
                                                bool& continue_sent) {
  BodyOutcome outcome;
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
  co_await send_continue(stream, parser.get().base(), continue_sent);
  std::vector<char> chunk(kBodyChunk);
  while (!parser.is_done()) {
    BodyChunk piece = co_await read_body_chunk(stream, buffer, parser, chunk.data(), chunk.size());
    outcome.body.append(chunk.data(), piece.size);
    if (outcome.body.size() > limit) {
      refuse();
      outcome.body.clear();
      co_return outcome;
    }
    if (piece.error) {
      logger().warn("Request body of {} could not be read: {}.", route.name, piece.error.message());
      outcome.early_answer = Response::document(http::status::bad_request);
      outcome.body_unread = true;
      co_return outcome;
    }
  }
  co_return outcome;
}

asio::awaitable<BodyOutcome> stream_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         RequestParser& parser, const Candidate& candidate, BlockingPool& pool,
                                         bool& continue_sent) {
  BodyOutcome outcome;
  const Route& route = *candidate.route;
  const RequestHeader& header = parser.get().base();
  auto opened = co_await run_blocking(pool, [&route, &header, &candidate] {
    return route.open_upload(header, *candidate.params);
  });
  if (auto* answer = std::get_if<Outcome>(&opened)) {
    if (auto* response = std::get_if<Response>(answer)) {
      outcome.early_answer = std::move(*response);
    } else {
      outcome.early_answer = Response::document(std::get<Forward>(*answer).status);
    }
    outcome.body_unread = !parser.is_done();
    co_return outcome;
  }
  UploadResult result;
  result.sink = std::move(std::get<std::unique_ptr<UploadSink>>(opened));
  co_await send_continue(stream, header, continue_sent);
  const std::uint64_t limit = route.stream_limit;
  std::vector<char> chunk(kBodyChunk);
  while (!parser.is_done()) {
    std::uint64_t room = limit - result.bytes_received;
    if (room == 0) {
      // At the limit: one more byte decides whether the body was complete.
      char extra = 0;
      BodyChunk piece = co_await read_body_chunk(stream, buffer, parser, &extra, 1);
      if (piece.size > 0) {
        result.exceeded_limit = true;
        break;
      }
      if (piece.error) {
        result.error = piece.error;
        break;
      }
      continue;
    }
    std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), room));
    BodyChunk piece = co_await read_body_chunk(stream, buffer, parser, chunk.data(), capacity);
    if (piece.size > 0) {
      if (std::error_code write_error = result.sink->write(chunk.data(), piece.size)) {
        result.error = write_error;
        break;
      }
      result.bytes_received += piece.size;
    }
    if (piece.error) {
      result.error = piece.error;
      break;
    }
  }
  outcome.body_unread = !parser.is_done();
  outcome.upload = std::move(result);
  co_return outcome;
}

asio::awaitable<BodyOutcome> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                          RequestParser& parser, bool& continue_sent) {
  BodyOutcome outcome;
  if (parser.is_done()) co_return outcome;
  if (auto length = parser.content_length(); length && *length > kDiscardLimit) {
    outcome.body_unread = true;
    co_return outcome;
  }
  co_await send_continue(stream, parser.get().base(), continue_sent);
  std::vector<char> chunk(kBodyChunk);
  std::uint64_t dropped = 0;
  while (!parser.is_done() && dropped <= kDiscardLimit) {
    BodyChunk piece = co_await read_body_chunk(stream, buffer, parser, chunk.data(), chunk.size());
    dropped += piece.size;
    if (piece.error) break;
  }
  outcome.body_unread = !parser.is_done();
  co_return outcome;
}

}  // namespace pelk::web
