#pragma once
// One HTTP exchange through libcurl, with the body sent from memory or pulled from a callback
// (streamed, chunked) and the answer collected or handed to a callback as it arrives. The token,
// when there is one, goes out as "Authorization: Bearer TOKEN" and is never shown or logged.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::client {

// What the server answered so far: the status and headers of the final answer (names in lower
// case), and the body unless a body callback took it.
struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& lower_case_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent whole with its Content-Length
  // A streamed body: fills `buffer` with up to `size` bytes and returns how many, 0 at the end.
  // Returning an error (nullopt) aborts the exchange.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t size)> body_source;
  // Takes the answer's body as it arrives (the response's status and headers are known by then);
  // false aborts the exchange. Without it the body is collected in HttpResponse::body.
  std::function<bool(const HttpResponse& response, const char* data, std::size_t size)> body_sink;
  // Called about ten times a second and at the end: bytes received and sent so far, and the bytes
  // the answer announced (-1: unknown).
  std::function<void(std::uint64_t received, std::uint64_t sent, std::int64_t expected)> progress;
  std::uint64_t max_receive_rate = 0;  // bytes a second, 0 for no limit
  // A body collected in HttpResponse::body (no body_sink) may be this long at most; a longer
  // one ends the exchange (HttpFailure::too_large).
  std::uint64_t max_body_bytes = 16 << 20;
  // Once the whole body is sent, the server works before it answers (a push is unpacked first):
  // it gets Timeouts::answer_seconds for its first byte instead of stall_seconds.
  bool answer_after_work = false;
};

// Every exchange is bounded in time: a connection must be made within connect_seconds, and a
// transfer that moves no byte for stall_seconds (answer_seconds while the server works on a
// request that asks for it) is given up. 0 turns a bound off.
struct Timeouts {
  long connect_seconds = 10;
  long stall_seconds = 60;
  long answer_seconds = 900;
};

struct HttpFailure {
  bool aborted = false;    // a callback stopped the exchange (its owner knows why)
  bool too_large = false;  // the collected body passed max_body_bytes, or the headers 256 KiB
  std::string message;     // what happened, in words (libcurl's, or the bound that was passed)
  // The body went on past the length its Content-Length announced (announced_bytes): what
  // arrived within that length (handed to the body callback) is not what the server meant either.
  bool longer_than_announced = false;
  std::uint64_t announced_bytes = 0;
};

class HttpClient {
 public:
  HttpClient(std::string base_url, std::string token, Timeouts timeouts = {});

  // base URL + `path` (path segments already escaped).
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }

  // Performs the exchange. Any HTTP status is a response; only a failure to talk HTTP (no
  // connection, a broken one, a callback's abort, a body longer than its Content-Length) is an
  // HttpFailure.
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) const;

  bool has_token() const { return !token_.empty(); }

 private:
  std::string base_url_;
  std::string token_;
  Timeouts timeouts_;
};

// `text` escaped for use as one path segment of a URL.
std::string escape_path_segment(std::string_view text);
// `text` escaped for use as a query value.
std::string escape_query_value(std::string_view text);

}  // namespace pelk::client
