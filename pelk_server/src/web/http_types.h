#pragma once
// The values that pass between a connection, the router and the route handlers. A handler sees
// the request header, the parameters its route bound and, for routes that take one, the body; it
// answers with a Response, or forwards the request to the next matching route with a status.
// Handlers never see a socket: they are plain functions, testable without a network.

#include <boost/beast/core/file.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace pelk::web {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

// Where a streamed response body goes while the connection sends it. The producer runs on a
// blocking-pool thread after the response head has gone out; at most two buffers of
// kStreamBufferSize bytes wait in memory, so a producer faster than its client is held back.
class BodyStream {
 public:
  static constexpr std::size_t kStreamBufferSize = 256 * 1024;

  virtual ~BodyStream() = default;
  // Hands the bytes to the connection, blocking while the buffers are full. False when the client
  // has gone, stalled past the write timeout, the server is shutting down, or the bytes would pass
  // the response's content_length: the producer must stop then (the connection is aborted).
  [[nodiscard]] virtual bool write(const char* data, std::size_t size) = 0;
  // Set once write() would return false, so that a producer busy elsewhere can stop early.
  virtual const std::atomic<bool>& cancelled() const = 0;
};

// Writes a response body into the stream and returns how that went. An error (or an exception)
// aborts the connection: the client sees a broken transfer, never a short body that looks whole.
using BodyProducer = std::function<std::error_code(BodyStream&)>;

// A response as a handler produces it; the server adds the default headers, Date and framing.
//
// The body is, first that applies: the default error document (`error_document`), the bytes
// `stream` produces, the open `file`, else `body`. A 200 answer with a file or string body and an
// `ETag` header (a strong tag, `"..."`) is answered conditionally: If-None-Match gives 304, a single
// `Range: bytes=...` gives 206 with that slice (416 when unsatisfiable), with Accept-Ranges.
struct Response {
  http::status status = http::status::ok;
  std::string content_type;  // empty: the response has no Content-Type header
  std::string body;
  // When open, the file is sent as the body instead of `body` (static files, cached archives).
  std::shared_ptr<http::file_body::value_type> file;
  // When set, produces the body while it is sent. Never run for HEAD requests or bodiless
  // statuses; the function is dropped on the network thread then.
  BodyProducer stream;
  // The streamed body's length when known in advance (sent as Content-Length); otherwise it is
  // sent chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0).
  std::optional<std::uint64_t> content_length;
  http::fields headers;  // further headers of the handler's own
  // Answer with the server's default error document for `status` instead of `body`
  // (JSON or HTML by the request's Accept header).
  bool error_document = false;
  // The string body may go gzip-compressed to a client that accepts it (content_encoding.h).
  bool compressible = false;

  static Response text(std::string body, http::status status = http::status::ok);
  static Response json(std::string body, http::status status = http::status::ok);
  static Response empty(http::status status = http::status::ok);  // no body, no Content-Type
  static Response document(http::status status);                  // the default error document
};

// "Not mine": the router tries the next matching route, and if none answers, sends the default
// error document of this status.
struct Forward {
  http::status status;
};

using Outcome = std::variant<Response, Forward>;

// The parameters a route's pattern bound, already converted.
struct RouteParams {
  // Segment parameters by name, percent-decoded (invalid UTF-8 replaced by U+FFFD). A `<path..>`
  // parameter holds the cleaned relative path, segments joined by "/" (possibly empty).
  std::map<std::string, std::string, std::less<>> segments;
  // `<id>`-style parameters declared as unsigned 64-bit integers.
  std::map<std::string, std::uint64_t, std::less<>> numbers;
  // Query parameters named in the pattern: the decoded value of their first occurrence ('+' as
  // space, invalid UTF-8 replaced by U+FFFD), or no value when absent.
  std::map<std::string, std::optional<std::string>, std::less<>> query;

  const std::string& segment(std::string_view name) const;  // throws std::out_of_range if unbound
  std::uint64_t number(std::string_view name) const;
  const std::optional<std::string>& query_value(std::string_view name) const;
};

// A streamed request body goes here chunk by chunk, as the connection reads it.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  [[nodiscard]] virtual std::error_code write(const char* data, std::size_t size) = 0;
};

// What became of a streamed body by the time the handler runs.
struct UploadResult {
  std::unique_ptr<UploadSink> sink;  // the sink the route opened, holding what was written
  std::uint64_t bytes_received = 0;  // bytes given to the sink (never more than the limit)
  bool exceeded_limit = false;       // the body went on past the limit
  std::error_code error;             // reading the body or writing the sink failed
};

class TemplateStore;

// Everything a handler gets for one request.
struct RequestContext {
  const RequestHeader& header;
  const RouteParams& params;
  std::string body;                              // buffered body (routes with BodyMode::buffered)
  std::optional<UploadResult> upload;            // streamed body (routes with BodyMode::streamed)
  const TemplateStore* templates = nullptr;      // the page templates loaded at launch
  // The answer goes out without its body (HEAD, also when answered by a GET route): a handler
  // may skip the work of making one, as long as the headers stay those of the full answer.
  bool head_only = false;
};

}  // namespace pelk::web
