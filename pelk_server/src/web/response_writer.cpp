#include "web/response_writer.h"

#include "pelk_common/log.h"
#include "web/conditional_request.h"
#include "web/content_encoding.h"
#include "web/default_headers.h"
#include "web/error_document.h"
#include "web/progress_write.h"
#include "web/streamed_body.h"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <ctime>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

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

// Statuses whose answers never carry a body.
bool has_no_body(http::status status) {
  return http::to_status_class(status) == http::status_class::informational || status == http::status::no_content ||
         status == http::status::not_modified;
}

// Ends a connection whose answer broke after its head. `reset`: the framing cannot tell the client
// (the body ends with the connection), so the close is a reset rather than an orderly end.
void abort_connection(beast::tcp_stream& stream, bool reset) {
  boost::system::error_code ignored;
  if (reset) stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  stream.socket().close(ignored);
}

}  // namespace

void fill_error_document(Response& response, std::string_view accept_header,
                         const std::optional<std::string>& ident, const StyledErrors* styled,
                         std::string_view target) {
  if (!response.error_document) return;
  if (styled != nullptr && !prefers_json(accept_header)) {
    if (std::optional<Response> page = styled->render(static_cast<unsigned>(response.status), target)) {
      response.body = std::move(page->body);
      response.content_type = std::move(page->content_type);
      response.file.reset();
      response.stream = nullptr;
      response.content_length.reset();
      return;
    }
  }
  ErrorDocument document = make_error_document(static_cast<unsigned>(response.status), accept_header,
                                               ident ? std::string_view{*ident} : std::string_view{});
  response.body = std::move(document.body);
  response.content_type = std::move(document.content_type);
  response.file.reset();
  response.stream = nullptr;
  response.content_length.reset();
}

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

asio::awaitable<WriteOutcome> write_response(beast::tcp_stream& stream, Response response,
                                             const RequestHeader* request, unsigned version, bool keep_alive,
                                             const ResponseWriterContext& context,
                                             std::string_view unread_target) {
  std::string_view accept =
      request != nullptr ? std::string_view{(*request)[http::field::accept]} : std::string_view{};
  const std::string_view target = request != nullptr ? std::string_view{request->target()} : unread_target;
  fill_error_document(response, accept, context.ident, context.styled_errors, target);
  if (request != nullptr && context.compress) compress_if_accepted(response, *request);
  std::optional<ByteRange> file_range;
  if (request != nullptr) file_range = apply_conditional_request(response, *request);
  http::response_header<> head;
  for (const auto& field : response.headers) head.insert(field.name(), field.name_string(), field.value());
  head.result(response.status);
  head.version(version);
  if (!response.content_type.empty()) head.set(http::field::content_type, response.content_type);
  add_default_headers(head, context.ident);
  head.set(http::field::date, http_date());

  const bool is_head = request != nullptr && request->method() == http::verb::head;
  const unsigned status = static_cast<unsigned>(head.result());
  const bool has_file = response.file && response.file->is_open();
  const auto timeout = context.write_timeout;
  if (context.connection != nullptr) {
    context.connection->writing = true;  // from here on a stall is the client's
    context.connection->mark_progress();
  }

  if (response.stream) {
    http::response<http::empty_body> message{std::move(head)};
    message.keep_alive(keep_alive);
    const bool bodiless = has_no_body(response.status);
    BodyFraming framing = BodyFraming::content_length;
    if (bodiless) {
      // No framing at all: the producer is never run.
    } else if (response.content_length) {
      message.content_length(*response.content_length);
    } else if (version >= 11) {
      framing = BodyFraming::chunked;
      message.chunked(true);
    } else {
      framing = BodyFraming::until_close;
      if (!is_head) message.keep_alive(false);
    }
    const std::string head_text = serialize_head(message.base());
    const std::array head_piece{asio::buffer(head_text)};
    if (auto ec = co_await write_with_progress(stream, head_piece, timeout, context.connection)) co_return WriteOutcome{ec, false, status};
    if (is_head || bodiless) co_return WriteOutcome{{}, message.keep_alive(), status};
    std::uint64_t sent = 0;
    if (!co_await send_streamed_body(stream, std::move(response.stream), framing, response.content_length,
                                     context.pool, timeout, context.connection, sent)) {
      abort_connection(stream, framing == BodyFraming::until_close);
      co_return WriteOutcome{asio::error::connection_aborted, false, status, sent};
    }
    co_return WriteOutcome{{}, message.keep_alive(), status, sent};
  }

  if (is_head) {
    std::uint64_t length = has_file ? response.file->size() : response.body.size();
    if (file_range) length = file_range->length;
    http::response<http::empty_body> message{std::move(head)};
    message.keep_alive(keep_alive);
    if (!has_no_body(response.status)) message.content_length(length);
    const std::string head_text = serialize_head(message.base());
    const std::array head_piece{asio::buffer(head_text)};
    auto ec = co_await write_with_progress(stream, head_piece, timeout, context.connection);
    co_return WriteOutcome{ec, keep_alive, status};
  }
  if (has_file) {
    const std::uint64_t size = response.file->size();
    const ByteRange range = file_range.value_or(ByteRange{0, size});
    http::response<http::empty_body> message{std::move(head)};
    message.keep_alive(keep_alive);
    message.content_length(range.length);
    const std::string head_text = serialize_head(message.base());
    auto ec = co_await send_file_with_progress(stream, head_text, response.file->file().native_handle(),
                                               range.first, range.length, timeout, context.connection);
    if (ec == asio::error::eof) {
      logger().warn("A file answer was cut off: the file is shorter than when it was opened.");
      flush_log();
      abort_connection(stream, false);
    }
    co_return WriteOutcome{ec, !ec && keep_alive, status, ec ? 0 : range.length};
  }
  http::response<http::string_body> message{std::move(head), std::move(response.body)};
  message.keep_alive(keep_alive);
  message.prepare_payload();
  // A 304 would announce the length of the answer it stands for, not zero; 1xx and 204 none at all.
  if (has_no_body(message.result())) message.erase(http::field::content_length);
  // Head and body leave in one gathered write; for small answers Beast's serializer costs more
  // than writing the head out here.
  const std::string head_text = serialize_head(message.base());
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_text), asio::buffer(message.body())};
  auto ec = co_await write_with_progress(stream, pieces, timeout, context.connection);
  co_return WriteOutcome{ec, keep_alive, status, ec ? 0 : message.body().size()};
}

}  // namespace pelk::web
