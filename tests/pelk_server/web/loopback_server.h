#pragma once
// Runs the framework's real sessions in this process: a Router of test routes served on a free
// port of 127.0.0.1 by one network thread, and a blocking client that reads answers as a slow, a
// stalled or a vanishing client would. For tests of what the framework puts on the wire.

#include "web/blocking_pool.h"
#include "web/connection_tracker.h"
#include "web/router.h"
#include "web/server.h"
#include "web/session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace pelk::web::test {

class LoopbackServer {
 public:
  // `send_buffer`: SO_SNDBUF for accepted sockets, so that little of an answer hides in the kernel.
  explicit LoopbackServer(Router router, ServerOptions options = {}, std::optional<int> send_buffer = std::nullopt);
  // Closes every connection (stopping body producers), waits for the sessions to end, then stops.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Open connections, as the server counts them.
  std::size_t connections() const { return tracker_.size(); }

 private:
  ServerOptions options_;
  LiveConfigSlot live_;
  ConnectionTracker tracker_;
  BlockingPool pool_{16};
  FailureThrottle throttle_;
  UploadSlots uploads_{options_.max_uploads};
  SessionContext context_{live_, nullptr, options_, pool_, tracker_, throttle_, uploads_};
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::optional<int> send_buffer_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An answer as the client received it.
struct ReceivedAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // decoded from its framing
  bool complete = false;  // the framing's end arrived (length, last chunk, or an orderly close)
  bool reset = false;     // the connection was reset

  bool has_header(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const;  // empty when absent
};

class LoopbackClient {
 public:
  // `receive_buffer`: SO_RCVBUF, set before connecting.
  explicit LoopbackClient(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  void send(const std::string& data);
  // Reads one answer. `head_request`: the answer has no body whatever its framing says.
  // `bytes_per_second`: read no faster than that. Gives up after `timeout` without progress.
  ReceivedAnswer read_answer(bool head_request = false, std::optional<std::size_t> bytes_per_second = std::nullopt,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads `count` bytes of whatever comes (fewer when the connection ends or `timeout` passes).
  std::string read_bytes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server ends the connection (orderly or by reset) within `timeout`; what arrives
  // before that is dropped.
  bool closed_within(std::chrono::milliseconds timeout);
  void close();

 private:
  // Appends at least one more byte to pending_; false when the connection ended or timed out.
  bool receive_more(std::chrono::milliseconds timeout);
  // Takes `count` bytes from the front of what arrived, reading more as needed.
  bool take(std::size_t count, std::string& out, std::chrono::milliseconds timeout);
  bool take_line(std::string& line, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string pending_;
  std::optional<std::size_t> pace_;  // bytes per second while reading an answer
  bool ended_ = false;
  bool reset_ = false;
};

}  // namespace pelk::web::test
