#pragma once
// Starts the real pelk-server binary in a working directory of its own and talks HTTP/1.1 to it
// over 127.0.0.1. The binary comes from $PELK_SERVER_BINARY and the repository from
// $PELK_SOURCE_DIR; both default to the build that compiled the tests.

#include "support/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelk::test {

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool has_header(const std::string& lower_name) const { return headers.contains(lower_name); }
  std::string header(const std::string& lower_name) const;  // empty when absent
};

struct ServerOptions {
  // Variables added to the server's environment (PELK_PORT is set to a free port unless given).
  std::map<std::string, std::string> env;
  // Content of ./.env in the working directory; no value: no .env file is written.
  std::optional<std::string> env_file = "";
  // Copy the repository's static/ and templates/ into the working directory.
  bool with_assets = true;
  // Wait until the server listens (false for tests that expect start-up to fail).
  bool wait_until_listening = true;
  // Run the server in this subdirectory of the temporary folder (assets are copied there).
  std::string working_subdir;
  // Files (relative path -> content) and directories created in the temporary folder first.
  std::map<std::string, std::string> files;
  std::vector<std::string> directories;
  // A data directory outside the temporary folder, passed as $DATA_DIR: it outlives the process,
  // so that a server can be restarted on it, or two servers can share it.
  std::optional<std::filesystem::path> data_dir;
};

// Default options plus these environment variables.
inline ServerOptions with_env(std::map<std::string, std::string> env) {
  ServerOptions options;
  options.env = std::move(env);
  return options;
}

// A raw TCP connection to the server, for tests that misbehave on purpose.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  // From `source_address` (another loopback address, "127.0.0.2" say) to 127.0.0.1.
  RawConnection(std::uint16_t port, const std::string& source_address);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the peer has closed the connection.
  bool send(std::string_view data);
  // Reads until the peer closes or `timeout` passes; returns what arrived.
  std::string read_until_close(std::chrono::milliseconds timeout);
  // True when the peer closed the connection within `timeout` (data before the close is dropped).
  bool closed_by_peer_within(std::chrono::milliseconds timeout);
  void close();

 private:
  int fd_ = -1;
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();  // terminates the server if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The temporary folder that holds the server's working directory.
  const std::filesystem::path& root_dir() const { return dir_.path(); }
  // The server's working directory; unless ServerOptions::data_dir is given, $DATA_DIR is unset
  // and data lives in ./data.
  const std::filesystem::path& working_dir() const { return working_dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint16_t port() const { return port_; }
  int pid() const { return pid_; }  // for reading /proc/PID
  bool running();

  // One request on a fresh connection; "Connection: close" is added, and "Host: 127.0.0.1" unless
  // `headers` name a Host. Throws on transport errors,
  // and when the server sends nothing for `timeout` before the answer is complete.
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::map<std::string, std::string>& headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  HttpResponse get(const std::string& target, const std::map<std::string, std::string>& headers = {}) const {
    return request("GET", target, {}, headers);
  }

  // Sends a signal and waits for the exit; returns the exit status (128 + signal if killed).
  int stop(int signal_number, std::chrono::seconds timeout = std::chrono::seconds(15));
  // Waits for the process to exit by itself (start-up failures); nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(15));

  std::string stdout_text() const;  // everything the server wrote to standard output so far
  std::string stderr_text() const;

 private:
  TempDir dir_;
  std::filesystem::path working_dir_;
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
  std::optional<int> exit_status_;
};

// Parses one complete HTTP/1.1 response as received (Content-Length, chunked or close-delimited).
// Throws when the header is incomplete.
HttpResponse parse_http_response(const std::string& raw, bool head_request = false);

// The pelk-server binary the tests run ($PELK_SERVER_BINARY, else the build's).
std::filesystem::path server_binary();

// The path of a fixture file shipped in the repository, e.g. source_path("static").
std::filesystem::path source_path(const std::string& relative);

}  // namespace pelk::test
