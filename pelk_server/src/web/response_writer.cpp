#include "web/response_writer.h"

#include "web/default_headers.h"
#include "web/error_document.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <ctime>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// A client that takes longer than this to accept the answer loses the connection.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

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

}  // namespace

void fill_error_document(Response& response, std::string_view accept_header,
                         const std::optional<std::string>& ident) {
  if (!response.error_document) return;
  ErrorDocument document = make_error_document(static_cast<unsigned>(response.status), accept_header,
                                               ident ? std::string_view{*ident} : std::string_view{});
  response.body = std::move(document.body);
  response.content_type = std::move(document.content_type);
  response.file.reset();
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

asio::awaitable<boost::system::error_code> write_response(beast::tcp_stream& stream, Response response,
                                                          const RequestHeader* request, unsigned version,
                                                          bool keep_alive, const std::optional<std::string>& ident) {
  std::string_view accept =
      request != nullptr ? std::string_view{(*request)[http::field::accept]} : std::string_view{};
  fill_error_document(response, accept, ident);
  http::response_header<> head;
  for (const auto& field : response.headers) head.insert(field.name(), field.name_string(), field.value());
  head.result(response.status);
  head.version(version);
  if (!response.content_type.empty()) head.set(http::field::content_type, response.content_type);
  add_default_headers(head, ident);
  head.set(http::field::date, http_date());

  bool is_head = request != nullptr && request->method() == http::verb::head;
  bool has_file = response.file && response.file->is_open();
  stream.expires_after(kWriteTimeout);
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

}  // namespace pelk::web
