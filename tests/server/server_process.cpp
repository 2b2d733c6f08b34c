#include "server/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelk::test {
namespace fs = std::filesystem;

namespace {

// A variable of the environment, or the value this build was configured with.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Asks the kernel for a port that is free right now.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_to(std::uint16_t port, const char* source_address = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (source_address != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_address, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

using boost::beast::iequals;

// Header names are kept in lower case: HttpResponse looks them up exactly.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

HttpResponse parse_http_response(const std::string& raw, bool head_request) {
  HttpResponse response;
  auto header_end = raw.find("\r\n\r\n");
  if (header_end == std::string::npos) throw std::runtime_error("incomplete response: " + raw.substr(0, 200));
  std::string head = raw.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  response.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
  std::size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
  while (position < head.size()) {
    std::size_t next = head.find("\r\n", position);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(position, next - position);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers[lower(line.substr(0, colon))] = value;
    }
    position = next + 2;
  }
  std::string body = raw.substr(header_end + 4);
  if (head_request) return response;
  if (iequals(response.header("transfer-encoding"), "chunked")) {
    std::string decoded;
    std::size_t at = 0;
    for (;;) {
      std::size_t size_end = body.find("\r\n", at);
      if (size_end == std::string::npos) break;
      std::size_t size = std::stoul(body.substr(at, size_end - at), nullptr, 16);
      if (size == 0) break;
      decoded += body.substr(size_end + 2, size);
      at = size_end + 2 + size + 2;
    }
    response.body = decoded;
  } else if (response.has_header("content-length")) {
    response.body = body.substr(0, std::stoull(response.header("content-length")));
  } else {
    response.body = body;
  }
  return response;
}

std::string HttpResponse::header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

fs::path source_path(const std::string& relative) {
  return fs::path(env_or("PELK_SOURCE_DIR", PELK_DEFAULT_SOURCE_DIR)) / relative;
}

fs::path server_binary() { return env_or("PELK_SERVER_BINARY", PELK_DEFAULT_SERVER_BINARY); }

ServerProcess::ServerProcess(ServerOptions options) {
  const fs::path binary = server_binary();
  working_dir_ = options.working_subdir.empty() ? dir_.path() : dir_.path() / options.working_subdir;
  fs::create_directories(working_dir_);
  data_dir_ = options.data_dir.value_or(working_dir_ / "data");
  if (options.data_dir) options.env["$DATA_DIR"] = options.data_dir->string();
  for (const auto& directory : options.directories) fs::create_directories(dir_.path() / directory);
  for (const auto& [relative, content] : options.files) dir_.write(relative, content);
  if (options.env_file) dir_.write((fs::relative(working_dir_, dir_.path()) / ".env").string(), *options.env_file);
  if (options.with_assets) {
    fs::copy(source_path("static"), working_dir_ / "static", fs::copy_options::recursive);
    fs::copy(source_path("templates"), working_dir_ / "templates", fs::copy_options::recursive);
  }
  if (!options.env.contains("PELK_PORT")) {
    port_ = free_port();
    options.env["PELK_PORT"] = std::to_string(port_);
  } else {
    port_ = static_cast<std::uint16_t>(std::stoi(options.env["PELK_PORT"]));
  }

  // The child's environment: ours without settings variables and $DATA_DIR, plus the options.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (iequals(name.substr(0, 5), "pelk_") || iequals(name, "$data_dir")) continue;
    environment.emplace_back(text);
  }
  for (const auto& [name, value] : options.env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  fs::path out_path = dir_.path() / ".server-stdout";
  fs::path err_path = dir_.path() / ".server-stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (::chdir(working_dir_.c_str()) != 0) ::_exit(126);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (!options.wait_until_listening) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_to(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (!running()) throw std::runtime_error("pelk-server exited during start-up: " + stderr_text() + stdout_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("pelk-server did not start listening");
}

ServerProcess::~ServerProcess() {
  if (running()) stop(SIGKILL, std::chrono::seconds(5));
}

bool ServerProcess::running() {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

int ServerProcess::stop(int signal_number, std::chrono::seconds timeout) {
  if (running()) ::kill(pid_, signal_number);
  if (auto status = wait_exit(timeout)) return *status;
  ::kill(pid_, SIGKILL);
  return wait_exit(std::chrono::seconds(5)).value_or(-1);
}

std::string ServerProcess::stdout_text() const { return read_file(dir_.path() / ".server-stdout"); }
std::string ServerProcess::stderr_text() const { return read_file(dir_.path() / ".server-stderr"); }

HttpResponse ServerProcess::request(const std::string& method, const std::string& target, const std::string& body,
                                    const std::map<std::string, std::string>& headers,
                                    std::chrono::milliseconds timeout) const {
  int fd = connect_to(port_);
  if (fd < 0) throw std::runtime_error("cannot connect to pelk-server");
  const bool own_host = std::ranges::any_of(headers, [](const auto& entry) { return iequals(entry.first, "host"); });
  std::string message = method + " " + target + " HTTP/1.1\r\n" + (own_host ? "" : "Host: 127.0.0.1\r\n") +
                        "Connection: close\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    message += name + ": " + value + "\r\n";
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding")) has_length = true;
  }
  if (!has_length && (!body.empty() || method == "POST")) message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  message += "\r\n";
  message += body;
  send_all(fd, message);
  std::string raw;
  char buffer[65536];
  for (;;) {
    pollfd poll_fd{fd, POLLIN, 0};  // `timeout` bounds each wait for more bytes
    if (::poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) break;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parse_http_response(raw, method == "HEAD");
}

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_to(port)) {}

RawConnection::RawConnection(std::uint16_t port, const std::string& source_address)
    : fd_(connect_to(port, source_address.c_str())) {}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawConnection::read_until_close(std::chrono::milliseconds timeout) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&poll_fd, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

bool RawConnection::closed_by_peer_within(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&poll_fd, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) return false;
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
  return false;
}

}  // namespace pelk::test
