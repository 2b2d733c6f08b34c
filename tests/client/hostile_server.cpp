/*
 * Runs one thread that polls the listening socket and a wake pipe, and takes each accepted
 * connection through reading the head, calling the test's function, reading the body if asked and
 * sending the answer. Connections are served in turn, so a silent client holds up the next one
 * until wait_readable gives up. The destructor writes one byte to the pipe, which both polls
 * watch, and joins the thread before it closes any descriptor.
 */
#include "client/hostile_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace pelk::test {
namespace {

// Waits for `fd` to be readable, or the wake pipe; false on the wake pipe or a 10 s silence.
bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  if (::poll(fds, 2, 10'000) <= 0) return false;
  // The wake pipe wins even when `fd` is readable too, so a client that keeps sending can't delay
  // the shutdown.
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

std::string http_answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

HostileServer::HostileServer(std::function<HostileAnswer(const std::string& request_head)> answer)
    : answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which lets the kernel pick a free one; getsockname then writes the
  // chosen port into `address`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the hostile server");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

HostileServer::~HostileServer() {
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // The thread fills held_ without a lock, so it may be read only after the join.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void HostileServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    if (fds[1].revents & POLLIN) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve_one(connection);
  }
}

void HostileServer::serve_one(int connection) {
  std::string head;
  char buffer[4096];
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_readable(connection, wake_[0])) {
      ::close(connection);
      return;
    }
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(connection);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // Bytes past the blank line belong to the body; they are copied before resize cuts them off.
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  ++requests_;
  HostileAnswer answer = answer_(head);

  if (answer.read_body) {
    std::size_t length_at = head.find("Content-Length: ");
    if (length_at == std::string::npos) length_at = head.find("content-length: ");
    // 16 is the length of "Content-Length: "; strtoull stops at the line's end, so
    // "Content-Length: 12" gives 12. Without the header no more is read.
    std::size_t wanted = length_at == std::string::npos ? 0 : std::strtoull(head.c_str() + length_at + 16, nullptr, 10);
    std::size_t have = rest.size();
    while (have < wanted && wait_readable(connection, wake_[0])) {
      ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
  }
  std::size_t sent = 0;
  while (sent < answer.bytes.size()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; otherwise SIGPIPE would
    // end the test process.
    ssize_t wrote = ::send(connection, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  if (answer.hold_open) {
    held_.push_back(connection);
  } else {
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
  }
}

bool asks_for_versions(const std::string& request_head) {
  // Only the request line is searched, so a header can't cause a match.
  const std::string target = request_head.substr(0, request_head.find('\r'));
  return target.starts_with("GET /api/pkg/") && target.find("/versions") != std::string::npos;
}

HostileAnswer no_versions_answer() {
  return {http_answer("404 Not Found", "Content-Type: application/json\r\n", "{\"error\":\"NotFound\",\"reason\":null}")};
}

}  // namespace pelk::test
