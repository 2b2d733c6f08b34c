// The HTTP request path of a real session: each input is written, as a client would, into a fresh
// loopback connection served by run_session with the real route table and templates, the client
// half-closes and reads until the server closes. The data directory is a fresh scratch folder per
// input. Every session must end within a few seconds, and what the server wrote must begin with a
// well-formed response header.
#include "fuzz/fuzz_support.h"
#include "routes.h"
#include "web/session.h"
#include "web/templates.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <chrono>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr auto kSessionDeadline = std::chrono::seconds(3);

struct Harness {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  pelk::web::Router router;
  pelk::web::TemplateStore templates;
  pelk::web::ServerOptions options;
  pelk::web::BlockingPool pool{2};
  pelk::web::ConnectionTracker tracker;
  pelk::web::FailureThrottle throttle;
  pelk::web::UploadSlots uploads{options.max_uploads};
  pelk::web::SessionContext context{router, &templates, options, pool, tracker, throttle, uploads};

  Harness(pelk::web::Router built_router, pelk::web::TemplateStore loaded_templates)
      : router(std::move(built_router)), templates(std::move(loaded_templates)) {
    options.ident = "pelk-fuzz";
    // The seeds' Host: the routes stay reachable, and other Host values still meet the check.
    options.allowed_hosts.names = {"x"};
    options.header_timeout = std::chrono::seconds(1);
    options.keep_alive = std::chrono::seconds(1);
    options.write_timeout = std::chrono::milliseconds(500);
    options.limits = pelk::web::default_limits();
    options.limits["json"] = 1024;  // small enough that inputs reach the 413 answer
  }
};

fs::path scratch_data_dir() { return pelk::fuzz::scratch_dir() / "data"; }

Harness& harness() {
  static Harness* made = [] {
    // The data directory is read once, on first use. Static files come from "./static" of the
    // working directory (scripts/fuzz.sh runs from the repository root).
    ::setenv("$DATA_DIR", scratch_data_dir().c_str(), 1);
    auto templates = pelk::web::TemplateStore::load(fs::path(PELK_SOURCE_DIR) / "templates");
    if (!templates) std::abort();
    pelk::RouteSettings settings;
    settings.snapshots.limits = {.max_total_bytes = 1 << 20, .max_members = 64, .max_path_length = 256};
    settings.snapshots.lock_timeout = std::chrono::seconds(0);
    return new Harness(pelk::build_routes(settings), std::move(*templates));
  }();
  return *made;
}

asio::awaitable<void> act_as_client(tcp::socket socket, std::string_view request, std::string& answer, bool& done) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(request.data(), request.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char buffer[16 * 1024];
  for (;;) {
    std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    answer.append(buffer, n);
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  Harness& h = harness();
  fs::remove_all(scratch_data_dir());
  fs::create_directories(scratch_data_dir() / "repos");

  // Connected asynchronously: libFuzzer's timer signal interrupts a blocking connect or accept
  // (EINTR), which the event loop retries and a blocking call would throw.
  tcp::socket client(h.io);
  tcp::socket server(h.io);
  boost::system::error_code connect_error;
  boost::system::error_code accept_error;
  int pending = 2;
  client.async_connect(h.acceptor.local_endpoint(), [&](boost::system::error_code ec) { connect_error = ec, --pending; });
  h.acceptor.async_accept(server, [&](boost::system::error_code ec) { accept_error = ec, --pending; });
  while (pending > 0 && h.io.run_one_for(kSessionDeadline) > 0) {
  }
  h.io.restart();
  fuzz::require(pending == 0 && !connect_error && !accept_error, "a loopback connection is made",
                connect_error ? connect_error.message() : accept_error.message());

  std::string answer;
  bool client_done = false;
  bool session_done = false;
  asio::co_spawn(h.io, web::run_session(std::move(server), h.context), [&](std::exception_ptr) { session_done = true; });
  asio::co_spawn(h.io, act_as_client(std::move(client), fuzz::as_text(data, size), answer, client_done), asio::detached);
  h.io.run_for(kSessionDeadline);
  fuzz::require(session_done && client_done, "the session ends once the client has sent all and half-closed");
  h.io.restart();

  if (!answer.empty()) {
    web::http::response_parser<web::http::empty_body> parser;
    boost::system::error_code ec;
    parser.put(asio::buffer(answer), ec);
    fuzz::require(!ec || ec == web::http::error::need_more, "the answer starts with a response", answer.substr(0, 200));
    fuzz::require(parser.is_header_done(), "the answer has a whole response header", answer.substr(0, 200));
  }
  return 0;
}
