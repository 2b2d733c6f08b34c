#include "pelk_server/web/loopback_server.h"

#include "web/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace pelk::web::test {
namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Router router, ServerOptions options, std::optional<int> send_buffer)
    : options_(std::move(options)), live_(LiveConfig{std::move(router), options_.limits, options_.access_log}), send_buffer_(send_buffer) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          socket.set_option(tcp::no_delay(true), ec);
          if (send_buffer_) socket.set_option(asio::socket_base::send_buffer_size(*send_buffer_), ec);
          asio::co_spawn(io_, run_session(std::move(socket), context_), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    tracker_.begin_shutdown();
    tracker_.close_all();
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tracker_.size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io_.stop();
  thread_.join();
}

std::string ReceivedAnswer::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

LoopbackClient::LoopbackClient(std::uint16_t port, std::optional<int> receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the loopback server");
  }
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoopbackClient::send(const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool LoopbackClient::receive_more(std::chrono::milliseconds timeout) {
  if (ended_ || fd_ < 0) return false;
  pollfd poll_fd{fd_, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char chunk[64 * 1024];
  std::size_t wanted = pace_ ? std::clamp<std::size_t>(*pace_ / 20, 1, sizeof chunk) : sizeof chunk;
  ssize_t received = ::recv(fd_, chunk, wanted, 0);
  if (received <= 0) {
    ended_ = true;
    reset_ = received < 0 && errno == ECONNRESET;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(received));
  if (pace_) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::uint64_t>(received) * 1000000 / *pace_));
  }
  return true;
}

bool LoopbackClient::take(std::size_t count, std::string& out, std::chrono::milliseconds timeout) {
  while (pending_.size() < count) {
    if (!receive_more(timeout)) return false;
  }
  out.append(pending_, 0, count);
  pending_.erase(0, count);
  return true;
}

bool LoopbackClient::take_line(std::string& line, std::chrono::milliseconds timeout) {
  for (;;) {
    std::size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return true;
    }
    if (!receive_more(timeout)) return false;
  }
}

ReceivedAnswer LoopbackClient::read_answer(bool head_request, std::optional<std::size_t> bytes_per_second,
                                           std::chrono::milliseconds timeout) {
  ReceivedAnswer answer;
  std::string line;
  if (!take_line(line, timeout) || line.size() < 12) {
    answer.reset = reset_;
    return answer;
  }
  answer.status = static_cast<unsigned>(std::stoi(line.substr(9, 3)));
  while (take_line(line, timeout) && !line.empty()) {
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[name] = value;
  }
  pace_ = bytes_per_second;
  if (head_request || answer.status == 304) {
    answer.complete = true;
  } else if (answer.header("transfer-encoding") == "chunked") {
    for (;;) {
      if (!take_line(line, timeout)) break;
      std::size_t size = std::stoul(line, nullptr, 16);
      std::string crlf;
      if (size == 0) {
        answer.complete = take(2, crlf, timeout);
        break;
      }
      if (!take(size, answer.body, timeout) || !take(2, crlf, timeout)) break;
    }
  } else if (answer.has_header("content-length")) {
    answer.complete = take(std::stoull(answer.header("content-length")), answer.body, timeout);
  } else {
    while (receive_more(timeout)) {
    }
    answer.body = std::move(pending_);
    pending_.clear();
    answer.complete = ended_ && !reset_;
  }
  // What arrived before a failed take stays part of the body the client saw.
  if (!answer.complete && answer.header("transfer-encoding") != "chunked") {
    answer.body += pending_;
    pending_.clear();
  }
  pace_.reset();
  answer.reset = reset_;
  return answer;
}

std::string LoopbackClient::read_bytes(std::size_t count, std::chrono::milliseconds timeout) {
  while (pending_.size() < count && receive_more(timeout)) {
  }
  std::string out = pending_.substr(0, std::min(count, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool LoopbackClient::closed_within(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    receive_more(left);
    pending_.clear();
  }
  return true;
}

}  // namespace pelk::web::test
