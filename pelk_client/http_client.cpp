#include "pelk_client/http_client.h"

#include "pelk_client/interrupt.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace pelk::client {
namespace {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, CurlCleanup>;

// The state shared with libcurl's callbacks for one exchange.
struct Exchange {
  Exchange(const HttpRequest& request_to_make, const Timeouts& bounds) : request(request_to_make), timeouts(bounds) {}

  const HttpRequest& request;
  const Timeouts& timeouts;
  HttpResponse response;
  std::size_t body_offset = 0;  // of a body sent from memory
  std::chrono::steady_clock::time_point last_progress{};
  std::int64_t expected_download = -1;  // the answer's announced size, once known
  std::uint64_t header_bytes = 0;
  bool body_sent = false;        // the request's body went whole
  bool answer_started = false;   // the first header line arrived
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  curl_off_t last_sent = 0;
  std::string bound_passed;  // why our own callback ended the exchange, when it did
  bool too_large = false;
  bool excess_seen = false;  // libcurl read bytes past the announced body (and dropped them)
};

// Below libcurl's own bound (300 KiB), so that the message is ours.
constexpr std::uint64_t kMaxHeaderBytes = 256 << 10;

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  exchange.last_moved = std::chrono::steady_clock::now();
  exchange.header_bytes += line.size();
  if (exchange.header_bytes > kMaxHeaderBytes) {
    exchange.too_large = true;
    exchange.bound_passed = "the answer's headers passed 256 KiB";
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 100 Continue, say): its headers replace the last one's.
    exchange.response.headers.clear();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) exchange.response.status = std::strtol(line.data() + space + 1, nullptr, 10);
    // A "100 Continue" is no answer yet: the server's work starts only once the body is in.
    exchange.answer_started = exchange.response.status >= 200;
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    exchange.response.headers[lower_case(trimmed(line.substr(0, colon)))] = std::string(trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t bytes = size * count;
  if (exchange.request.body_sink) {
    return exchange.request.body_sink(exchange.response, data, bytes) ? bytes : 0;
  }
  if (exchange.response.body.size() + bytes > exchange.request.max_body_bytes) {
    exchange.too_large = true;
    exchange.bound_passed = fmt::format("the answer passed {} bytes, more than any answer to this request may have",
                                        exchange.request.max_body_bytes);
    return 0;
  }
  exchange.response.body.append(data, bytes);
  return bytes;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t room = size * count;
  if (exchange.request.body_source) {
    auto got = exchange.request.body_source(buffer, room);
    if (!got) return CURL_READFUNC_ABORT;
    if (*got == 0) exchange.body_sent = true;
    return *got;
  }
  const std::string& body = *exchange.request.body;
  std::size_t bytes = std::min(room, body.size() - exchange.body_offset);
  std::copy_n(body.data() + exchange.body_offset, bytes, buffer);
  exchange.body_offset += bytes;
  if (exchange.body_offset == body.size()) exchange.body_sent = true;
  return bytes;
}

// Called by libcurl at least once a second, moving or not: it keeps the stall bounds and feeds the
// request's progress callback.
int on_progress(void* user, curl_off_t download_total, curl_off_t download_now, curl_off_t, curl_off_t upload_now) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (interrupt_flag().load(std::memory_order_relaxed)) return 1;  // Ctrl-C: the command cleans up
  auto now = std::chrono::steady_clock::now();
  if (download_now != exchange.last_received || upload_now != exchange.last_sent) {
    exchange.last_received = download_now;
    exchange.last_sent = upload_now;
    exchange.last_moved = now;
  }
  bool server_works = exchange.request.answer_after_work && exchange.body_sent && !exchange.answer_started;
  long bound = server_works ? exchange.timeouts.answer_seconds : exchange.timeouts.stall_seconds;
  if (bound > 0 && now - exchange.last_moved >= std::chrono::seconds(bound)) {
    exchange.bound_passed =
        server_works ? fmt::format("no answer {} s after the whole request was sent (--answer-timeout)", bound)
                     : fmt::format("no byte moved for {} s (--timeout)", bound);
    return 1;
  }
  if (!exchange.request.progress) return 0;
  if (now - exchange.last_progress < std::chrono::milliseconds(100)) return 0;
  exchange.last_progress = now;
  if (download_total > 0) exchange.expected_download = static_cast<std::int64_t>(download_total);
  exchange.request.progress(static_cast<std::uint64_t>(download_now), static_cast<std::uint64_t>(upload_now),
                            exchange.expected_download);
  return 0;
}

// libcurl reads the body up to its Content-Length and drops what comes after it in the same read,
// saying so only in its informational text ("Excess found ..."): the one place to learn of it.
// Nothing of the exchange is shown: the request's headers (the token among them) pass here too.
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  if (std::string_view(data, size).starts_with("Excess found")) static_cast<Exchange*>(user)->excess_seen = true;
  return 0;
}

// Bytes waiting on a plain HTTP/1 connection once the answer is complete: more body than was
// announced (over TLS or HTTP/2 records of the protocol itself may follow an answer).
bool bytes_after_answer(CURL* curl) {
  long version = 0;
  const char* scheme = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) ||
      curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr ||
      lower_case(scheme) != "http") {
    return false;
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return false;
  char byte;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// libcurl's global set-up, once, before the first handle.
void initialise_curl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

std::string HttpResponse::header(const std::string& lower_case_name) const {
  auto found = headers.find(lower_case_name);
  return found == headers.end() ? std::string() : found->second;
}

HttpClient::HttpClient(std::string base_url, std::string token, Timeouts timeouts)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeouts_(timeouts) {
  initialise_curl();
}

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request) const {
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::unexpected(HttpFailure{false, false, "cannot start libcurl"});
  CURL* curl = handle.get();
  Exchange exchange(request, timeouts_);
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& line : request.headers) add_header(line);
  if (!token_.empty()) add_header("Authorization: Bearer " + token_);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeouts_.connect_seconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);  // a vanished peer is noticed even while waiting
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  if (request.max_receive_rate > 0) {
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(request.max_receive_rate));
    // libcurl reads up to 100 buffers while the socket has data before it checks the limit: a
    // buffer of a hundredth of the rate keeps that first burst to about a second's worth.
    long buffer = static_cast<long>(std::clamp<std::uint64_t>(request.max_receive_rate / 100, 1024, 16384));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
  }
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  if (request.body || request.body_source) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else {
      add_header("Transfer-Encoding: chunked");
    }
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);

  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    if (!exchange.bound_passed.empty()) {
      return std::unexpected(HttpFailure{false, exchange.too_large, std::move(exchange.bound_passed)});
    }
    if (result == CURLE_OUT_OF_MEMORY && exchange.answer_started) {
      // libcurl's answer to a header line past its own bound (100 KiB).
      return std::unexpected(HttpFailure{false, true, "a header line of the answer is longer than 100 KiB"});
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(
          HttpFailure{false, false, fmt::format("no connection within {} s (--connect-timeout)", timeouts_.connect_seconds)});
    }
    bool aborted = result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_WRITE_ERROR || result == CURLE_READ_ERROR;
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return std::unexpected(HttpFailure{aborted, false, std::move(message)});
  }
  curl_off_t announced_length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced_length);
  if (announced_length >= 0 && (exchange.excess_seen || bytes_after_answer(curl))) {
    HttpFailure failure{false, false,
                        fmt::format("the answer went on past the {} bytes its Content-Length announced",
                                    announced_length)};
    failure.longer_than_announced = true;
    failure.announced_bytes = static_cast<std::uint64_t>(announced_length);
    return std::unexpected(std::move(failure));
  }
  if (request.progress) {
    curl_off_t received = 0;
    curl_off_t sent = 0;
    curl_off_t announced = -1;
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    request.progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(sent),
                     announced > 0 ? static_cast<std::int64_t>(announced) : -1);
  }
  return std::move(exchange.response);
}

std::string escape_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

std::string escape_query_value(std::string_view text) { return escape_path_segment(text); }

}  // namespace pelk::client
