#include "web/session.h"

#include "web/default_headers.h"
#include "web/error_document.h"
#include "pelk_common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A request header larger than this is refused with 431.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
// A body read that makes no progress for this long ends the connection.
constexpr auto kBodyReadTimeout = std::chrono::seconds(30);
// Bodies of routes that take none are read and dropped up to this size.
constexpr std::uint64_t kDiscardLimit = 1024 * 1024;
// After refusing a body we still read (and drop) what the client sends for a moment, so that
// closing does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;

using Parser = http::request_parser<http::buffer_body>;

// The Date header value, formatted once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached_text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached_text.assign(text, length);
    cached_second = now;
  }
  return cached_text;
}

// The status line and header fields as Beast writes them: "HTTP/1.1 200 OK", then one
// "Name: value" line per field in order, then the empty line.
std::string serialize_head(const http::response_header<>& head) {
  std::string text;
  text.reserve(320);
  text += "HTTP/";
  text += static_cast<char>('0' + head.version() / 10);
  text += '.';
  text += static_cast<char>('0' + head.version() % 10);
  text += ' ';
  text += std::to_string(head.result_int());
  text += ' ';
  text += head.reason();
  text += "\r\n";
  for (const auto& field : head) {
    text += field.name_string();
    text += ": ";
    text += field.value();
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

bool is_disconnect(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == http::error::partial_message;
}

struct BodyChunk {
  boost::system::error_code error;
  std::size_t size = 0;
};

// Reads the next piece of the body into [data, data + capacity). The bytes delivered are
// counted before the error is looked at: the last piece can arrive together with an error.
asio::awaitable<BodyChunk> read_body_chunk(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                           char* data, std::size_t capacity) {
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

// Turns a handler's Response into the message on the wire and writes it.
asio::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, Response response,
                                                          const RequestHeader* request, unsigned version,
                                                          bool keep_alive, const ServerOptions& options) {
  if (response.error_document) {
    bool json = request != nullptr && prefers_json((*request)[http::field::accept]);
    unsigned code = static_cast<unsigned>(response.status);
    response.body = json ? error_document_json(code) : error_document_html(code, "pelk-server");
    response.content_type = json ? kApplicationJson : kTextHtml;
    response.file.reset();
  }
  http::response_header<> head;
  for (const auto& field : response.headers) head.insert(field.name(), field.name_string(), field.value());
  head.result(response.status);
  head.version(version);
  if (!response.content_type.empty()) head.set(http::field::content_type, response.content_type);
  add_default_headers(head, options.ident);
  head.set(http::field::date, http_date());

  bool is_head = request != nullptr && request->method() == http::verb::head;
  bool has_file = response.file && response.file->is_open();
  stream.expires_after(std::chrono::seconds(60));
  if (is_head) {
    std::uint64_t length = has_file ? response.file->size() : response.body.size();
    http::response<http::empty_body> message{std::move(head)};
    message.keep_alive(keep_alive);
    message.content_length(length);
    http::response_serializer<http::empty_body> serializer{message};
    serializer.split(true);
    auto [ec, n] = co_await http::async_write_header(stream, serializer, kAsTuple);
    co_return ec;
  }
  if (has_file) {
    http::response<http::file_body> message{std::move(head), std::move(*response.file)};
    message.keep_alive(keep_alive);
    message.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, message, kAsTuple);
    co_return ec;
  }
  http::response<http::string_body> message{std::move(head), std::move(response.body)};
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // Head and body leave in one gathered write; for small answers Beast's serializer costs more
  // than writing the head out here.
  const std::string head_text = serialize_head(message.base());
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_text), asio::buffer(message.body())};
  auto [ec, n] = co_await asio::async_write(stream, pieces, kAsTuple);
  co_return ec;
}

// Closes our side, then drops what the client still sends for a moment before closing the socket.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(kBodyChunk);
  stream.expires_after(kLingerTime);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
  stream.socket().close(ignored);
}

// What reading the body left behind.
struct BodyOutcome {
  std::string body;
  std::optional<UploadResult> upload;
  std::optional<Response> early_answer;  // answered without running the handlers
  bool body_unread = false;              // the connection cannot carry another request
};

asio::awaitable<BodyOutcome> read_buffered_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                const Route& route, const ServerOptions& options, bool& continued) {
  BodyOutcome outcome;
  std::uint64_t limit = kDefaultBodyLimit;
  if (auto found = options.limits.find(route.body_limit_name); found != options.limits.end()) limit = found->second;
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
  co_await send_continue(stream, parser.get().base(), continued);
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

asio::awaitable<BodyOutcome> stream_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                         const Candidate& candidate, SessionContext& context, bool& continued) {
  BodyOutcome outcome;
  const Route& route = *candidate.route;
  const RequestHeader& header = parser.get().base();
  auto opened = co_await run_blocking(context.pool, [&route, &header, &candidate] {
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
  co_await send_continue(stream, header, continued);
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

// Reads and drops the body of a request whose route takes none.
asio::awaitable<BodyOutcome> discard_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                          bool& continued) {
  BodyOutcome outcome;
  if (parser.is_done()) co_return outcome;
  if (auto length = parser.content_length(); length && *length > kDiscardLimit) {
    outcome.body_unread = true;
    co_return outcome;
  }
  co_await send_continue(stream, parser.get().base(), continued);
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

struct ConnectionGuard {
  ConnectionTracker& tracker;
  std::shared_ptr<ConnectionTracker::Connection> connection;
  // Runs on the connection's io context just before its stream is destroyed, so that work posted by
  // the tracker after this point finds no stream.
  ~ConnectionGuard() {
    connection->stream = nullptr;
    tracker.remove(connection);
  }
};

}  // namespace

asio::awaitable<void> run_session(asio::ip::tcp::socket socket, SessionContext& context) {
  const ServerOptions& options = context.options;
  beast::tcp_stream stream(std::move(socket));
  auto executor = co_await asio::this_coro::executor;
  ConnectionGuard guard{context.tracker, context.tracker.add(executor, &stream)};
  auto& connection = *guard.connection;
  beast::flat_buffer buffer;
  bool first_request = true;

  try {
    for (;;) {
      if (context.tracker.stopping()) break;
      // Wait for the first byte of the next request: the idle keep-alive period (or, for a new
      // connection, the header timeout) bounds how long a silent client holds a connection.
      connection.idle = true;
      if (buffer.size() == 0) {
        stream.expires_after(first_request ? options.header_timeout : options.keep_alive);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAsTuple);
        if (ec) break;
        buffer.commit(n);
      }
      connection.idle = false;
      first_request = false;

      Parser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // each route caps its own body
      stream.expires_after(options.header_timeout);
      auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
      if (header_error) {
        if (is_disconnect(header_error)) break;
        auto status = header_error == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                : http::status::bad_request;
        logger().info("Refused a malformed request: {}.", header_error.message());
        flush_log();
        co_await write_response(stream, Response::document(status), nullptr, 11, false, options);
        co_await linger_close(stream);
        co_return;
      }
      const RequestHeader& header = parser.get().base();
      RoutePlan plan = context.router.plan(header.method(), header.target());
      bool continued = false;
      BodyOutcome body;
      const Candidate* front = plan.candidates.empty() ? nullptr : &plan.candidates.front();
      switch (plan.body_mode()) {
        case BodyMode::buffered:
          body = co_await read_buffered_body(stream, buffer, parser, *front->route, options, continued);
          break;
        case BodyMode::streamed:
          if (front->params) {
            body = co_await stream_body(stream, buffer, parser, *front, context, continued);
          } else {
            body = co_await discard_body(stream, buffer, parser, continued);
          }
          break;
        case BodyMode::none:
          body = co_await discard_body(stream, buffer, parser, continued);
          break;
      }

      Response response;
      if (body.early_answer) {
        response = std::move(*body.early_answer);
      } else if (plan.blocking()) {
        response = co_await run_blocking(context.pool, [&] {
          return context.router.dispatch(plan, header, std::move(body.body), std::move(body.upload),
                                         context.templates);
        });
      } else {
        response = context.router.dispatch(plan, header, std::move(body.body), std::move(body.upload),
                                           context.templates);
      }

      // The request's log lines go out before its answer does.
      flush_log();
      bool keep_alive = parser.get().keep_alive() && options.keep_alive.count() > 0 && !body.body_unread &&
                        !context.tracker.stopping();
      auto write_error = co_await write_response(stream, std::move(response), &header, header.version(),
                                                 keep_alive, options);
      if (write_error) break;
      if (body.body_unread) {
        co_await linger_close(stream);
        co_return;
      }
      if (!keep_alive) break;
    }
  } catch (const std::exception& error) {
    logger().error("Connection failed: {}.", error.what());
    flush_log();
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// ---- ConnectionTracker ----

std::shared_ptr<ConnectionTracker::Connection> ConnectionTracker::add(asio::any_io_executor executor,
                                                                      beast::tcp_stream* stream) {
  auto connection = std::make_shared<Connection>();
  connection->executor = std::move(executor);
  connection->stream = stream;
  std::lock_guard lock(mutex_);
  connections_.insert(connection);
  return connection;
}

void ConnectionTracker::remove(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

std::size_t ConnectionTracker::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void ConnectionTracker::begin_shutdown() { stopping_ = true; }

template <class Action>
void ConnectionTracker::for_each(Action action) {
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    // The stream belongs to the connection's io context; the connection outlives the posted work
    // because the session removes it only after its stream is done.
    asio::post(connection->executor, [connection, action] {
      if (connection->stream != nullptr) action(*connection);
    });
  }
}

void ConnectionTracker::close_idle() {
  for_each([](Connection& connection) {
    if (connection.idle) connection.stream->cancel();
  });
}

void ConnectionTracker::shutdown_all() {
  for_each([](Connection& connection) {
    boost::system::error_code ignored;
    connection.stream->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

void ConnectionTracker::close_all() {
  for_each([](Connection& connection) {
    boost::system::error_code ignored;
    connection.stream->socket().close(ignored);
  });
}

}  // namespace pelk::web
