#include "web/session.h"

#include "metrics/server_metrics.h"
#include "pelk_common/log.h"
#include "web/as_tuple.h"
#include "web/body_reader.h"
#include "web/client_address.h"
#include "web/content_encoding.h"
#include "web/request_report.h"
#include "web/response_writer.h"
#include "web/site_check.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace pelk::web {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A request header larger than this is refused with 431.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kLingerChunk = 64 * 1024;
// After refusing a body we still read (and drop) what the client sends for a moment, so that
// closing does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Counts an open connection for as long as the session lives.
struct OpenConnection {
  OpenConnection() { metrics::connection_opened(); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { metrics::connection_closed(); }
};

// Counts a request as in flight for as long as it lives, whichever way its iteration ends.
struct RequestInFlight {
  RequestInFlight() { metrics::request_started(); }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;
  ~RequestInFlight() { metrics::request_ended(); }
};

bool is_disconnect(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == http::error::partial_message;
}

// Closes our side, then drops what the client still sends for a moment before closing the socket.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(kLingerChunk);
  stream.expires_after(kLingerTime);
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
  stream.socket().close(ignored);
}

// The refusal of the gate of the route that will run first, if it refuses. Wrong credentials
// earn the client a wait before the answer (the throttle decides how long). Runs before any byte
// of the body is read, so a refused upload is never stored, and a client waiting for
// "100 Continue" gets the refusal instead.
asio::awaitable<std::optional<Response>> check_access(const Candidate* first, const RoutePlan& plan,
                                                      const RequestHeader& header,
                                                      const std::optional<asio::ip::address>& client,
                                                      FailureThrottle& throttle, std::string& client_name) {
  if (first == nullptr || !first->route->access) co_return std::nullopt;
  AccessDecision decision = first->route->access(header, *first->params);
  if (!decision.refusal) {
    client_name = std::move(decision.client_name);
    co_return std::nullopt;
  }
  logger().info("{} {}: access refused ({}).", escape_controls(header.method_string()), escape_controls(plan.path),
                static_cast<unsigned>(decision.refusal->status));
  if (decision.failed_attempt) {
    auto delay = client ? throttle.record_failure(*client) : std::chrono::milliseconds::zero();
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(kAsTuple);
    }
  }
  co_return std::move(decision.refusal);
}

}  // namespace

// g++ 12 inlines Asio's coroutine frame allocation (aligned_alloc) and its class-specific delete
// (which frees it correctly) into this function, then warns that they do not match. They do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_session(asio::ip::tcp::socket socket, SessionContext& context) {
  const ServerOptions& options = context.options;
  beast::tcp_stream stream(std::move(socket));
  auto executor = co_await asio::this_coro::executor;
  // The peer, asked once: it is the same for every request of the connection.
  std::optional<asio::ip::address> peer;
  boost::system::error_code peer_error;
  const auto peer_endpoint = stream.socket().remote_endpoint(peer_error);
  if (!peer_error) peer = peer_endpoint.address();
  ConnectionRegistration registration{context.tracker, executor, stream,
                                      peer ? share_peer(*peer, options.trusted_proxies) : ConnectionTracker::Peer{{}, false}};
  OpenConnection counted;
  auto& connection = registration.connection();
  const ResponseWriterContext writer{options.ident, options.write_timeout, context.pool, &connection,
                                     options.compress, context.styled_errors};
  beast::flat_buffer buffer;
  buffer.max_size(kReadBufferLimit);
  bool first_request = true;
  // The next request is first read without waiting (see below); asynchronous reads and writes
  // work as before on a non-blocking socket.
  {
    boost::system::error_code ignored;
    stream.socket().non_blocking(true, ignored);
  }

  try {
    for (;;) {
      if (context.tracker.stopping()) break;
      // Wait for the first byte of the next request: the idle keep-alive period (or, for a new
      // connection, the header timeout) bounds how long a silent client holds a connection.
      // A client whose next request has already arrived is not idle, not even until it is read:
      // at the connection cap, idle connections are the first to give way. A read that does not
      // wait tells which it is, and under load usually finds the request (one system call
      // instead of asking the socket and then reading).
      connection.idle = false;
      connection.serving = false;
      connection.writing = false;
      connection.mark_progress();
      if (buffer.size() == 0) {
        boost::system::error_code early;
        std::size_t arrived = stream.socket().receive(buffer.prepare(4096), 0, early);
        if (!early) {
          buffer.commit(arrived);
        } else if (early != asio::error::would_block && early != asio::error::try_again) {
          break;
        } else {
          connection.idle = true;
          stream.expires_after(first_request ? options.header_timeout : options.keep_alive);
          auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAsTuple);
          if (ec) break;
          buffer.commit(n);
        }
      }
      connection.idle = false;
      first_request = false;

      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // each route caps its own body
      limit_chunk_extensions(parser);
      stream.expires_after(options.header_timeout);
      auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
      if (header_error) {
        if (is_disconnect(header_error)) break;
        auto status = header_error == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                : http::status::bad_request;
        logger().info("Refused a malformed request: {}.", header_error.message());
        flush_log();
        // Counted with the rest, under a route of its own: no route ever saw the request.
        metrics::request_finished("malformed", "unknown", static_cast<unsigned>(status), 0.0, buffer.size(), 0);
        const std::string_view read_so_far(static_cast<const char*>(buffer.data().data()), buffer.size());
        co_await write_response(stream, Response::document(status), nullptr, 11, false, writer,
                                target_of_unread_request(read_so_far));
        co_await linger_close(stream);
        co_return;
      }
      const auto received_at = std::chrono::system_clock::now();
      const auto started = std::chrono::steady_clock::now();
      RequestInFlight in_flight;
      connection.mark_progress();
      const RequestHeader& header = parser.get().base();
      // Who the request counts as coming from: the peer, or what a trusted proxy says.
      std::optional<asio::ip::address> client;
      if (peer) client = client_address(header, *peer, options.ip_header, options.trusted_proxies);
      // The configuration as it is when the request starts, kept to its end (a reload may swap it).
      const std::shared_ptr<const LiveConfig> live = context.live.current();
      RoutePlan plan = live->router.plan(header.method(), header.target());
      BodyConnection from{stream, buffer, parser, connection, options.upload_rate_floor};
      BodyOutcome body;
      const Candidate* front = plan.candidates.empty() ? nullptr : &plan.candidates.front();
      const Candidate* first = plan.first_runnable();
      std::string client_name;
      // Named outside the co_await expressions: g++ 12 miscompiles a conditional inside one.
      const std::string_view request_name = front != nullptr ? std::string_view{front->route->name} : plan.path;
      // A Host not served, or a write sent from another site, is refused before any gate or body.
      if (std::optional<Response> misplaced = check_request_site(header, options.allowed_hosts)) {
        logger().info("{} {}: refused ({}).", escape_controls(header.method_string()), escape_controls(plan.path),
                      static_cast<unsigned>(misplaced->status));
        body.early_answer = std::move(*misplaced);
        body.body_unread = !parser.is_done();
      } else if (std::optional<Response> refusal =
                     co_await check_access(first, plan, header, client, context.throttle, client_name)) {
        body.early_answer = std::move(*refusal);
        body.body_unread = !parser.is_done();
      } else {
        switch (plan.body_mode()) {
          case BodyMode::buffered:
            body = co_await read_buffered_body(from, *front->route, live->limits);
            break;
          case BodyMode::streamed:
            if (front->params) {
              body = co_await stream_body(from, *front, context.pool, context.uploads);
            } else {
              body = co_await discard_body(from, request_name);
            }
            break;
          case BodyMode::none:
            body = co_await discard_body(from, request_name);
            break;
        }
      }
      connection.serving = true;

      Response response;
      std::optional<Response> quick;
      if (!body.early_answer && plan.blocking()) quick = live->router.quick_dispatch(plan, header, context.templates);
      if (body.early_answer) {
        response = std::move(*body.early_answer);
      } else if (quick) {
        response = std::move(*quick);
      } else if (plan.blocking()) {
        auto dispatched = co_await run_blocking(context.pool, [&] {
          Response made = live->router.dispatch(plan, header, std::move(body.body), std::move(body.upload),
                                                  context.templates);
          // A large page takes milliseconds to compress: done here rather than on the network thread.
          if (options.compress) compress_if_accepted(made, header);
          return made;
        });
        if (dispatched) {
          response = std::move(*dispatched);
        } else {
          logger().error("Handling {} failed: {}.", escape_controls(plan.path), escape_controls(dispatched.error().what));
          response = Response::empty(http::status::internal_server_error);
        }
      } else {
        response = live->router.dispatch(plan, header, std::move(body.body), std::move(body.upload),
                                           context.templates);
      }

      // The request's log lines go out before its answer does.
      flush_log();
      bool keep_alive = parser.get().keep_alive() && options.keep_alive.count() > 0 && !body.body_unread &&
                        !context.tracker.stopping();
      WriteOutcome written =
          co_await write_response(stream, std::move(response), &header, header.version(), keep_alive, writer);
      std::uint64_t body_received = body.upload ? body.upload->bytes_received : body.body.size();
      report_request(RequestReport{plan, first, header, written, received_at, std::chrono::steady_clock::now() - started,
                                   header_bytes + body_received, client_name},
                     live->access_log, client);
      if (written.error) break;
      if (body.body_unread) {
        co_await linger_close(stream);
        co_return;
      }
      if (!written.keep_alive) break;
    }
  } catch (const std::exception& error) {
    logger().error("Connection failed: {}.", error.what());
    flush_log();
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

#pragma GCC diagnostic pop

}  // namespace pelk::web
