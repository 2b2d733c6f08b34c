// Signals an operator sends a running server: SIGHUP reads the settings again and applies
// tokens, limits, the log level and the request log to the requests that follow; a settings file
// that no longer reads changes nothing; SIGUSR1 and SIGUSR2 end nothing.

#include "server/server_process.h"
#include "server/token_digest.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Waits until the server's output holds `text` `count` times, for at most ten seconds.
bool output_reaches(const ServerProcess& server, std::string_view text, std::size_t count = 1) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    const std::string output = server.stdout_text() + server.stderr_text();
    std::size_t found = 0;
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++found;
    if (found >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void write_settings(const ServerProcess& server, const std::string& text) {
  std::ofstream(server.working_dir() / "pelk-server.toml", std::ios::trunc) << text;
}

const std::string kCreate = R"({"name": "fresh"})";

TEST(ReloadTest, SighupAppliesTokensLimitsAndTheRequestLog) {
  ServerOptions options;
  options.files["pelk-server.toml"] = "[default]\nlog_level = \"critical\"\n";
  ServerProcess server(options);
  ASSERT_EQ(server.request("POST", "/api/pkg", R"({"name": "open"})").status, 200u);

  write_settings(server, fmt::format("[default]\nlog_level = \"normal\"\naccess_log = \"json\"\n"
                                     "[default.limits]\njson = 40\n"
                                     "[[default.auth.tokens]]\nname = \"ci\"\nsha256 = \"{}\"\npackages = [\"*\"]\n",
                                     sha256_hex("s3cret")));
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(output_reaches(server, "Settings reloaded")) << server.stdout_text();

  EXPECT_EQ(server.request("POST", "/api/pkg", kCreate).status, 401u);  // a token is needed now
  const std::map<std::string, std::string> with_token{{"Authorization", "Bearer s3cret"}};
  EXPECT_EQ(server.request("POST", "/api/pkg", kCreate, with_token).status, 200u);
  EXPECT_EQ(server.request("POST", "/api/pkg", R"({"name": "a name longer than forty bytes in all"})", with_token).status,
            413u);
  EXPECT_TRUE(output_reaches(server, R"("method":"POST")")) << "the JSON request log is on";
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ReloadTest, ABrokenFileKeepsTheRunningSettings) {
  ServerOptions options;
  options.files["pelk-server.toml"] = "[default]\nlog_level = \"critical\"\n";
  ServerProcess server(options);
  // Unreadable TOML, a typo of a setting, protected reading without a token.
  const std::vector<std::string> broken = {"[default\nport = 1\n", "[default]\nacess_log = \"json\"\n",
                                           "[default]\nauth = { read = true }\n"};
  for (std::size_t i = 0; i < broken.size(); ++i) {
    write_settings(server, broken[i]);
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(output_reaches(server, "the running settings stay", i + 1)) << broken[i];
  }
  EXPECT_EQ(server.request("POST", "/api/pkg", kCreate).status, 200u);  // still open
  EXPECT_EQ(server.get("/healthz").status, 200u);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ReloadTest, OperatorSignalsEndNothing) {
  ServerProcess server;
  for (int signal_number : {SIGHUP, SIGUSR1, SIGUSR2, SIGHUP}) {
    ASSERT_EQ(::kill(server.pid(), signal_number), 0);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(server.running()) << signal_number;
    EXPECT_EQ(server.get("/healthz").status, 200u) << signal_number;
  }
  // They still shut down when the operator names them for it.
  ServerProcess configured(with_env({{"PELK_SHUTDOWN", "{signals=[\"hup\"]}"}}));
  EXPECT_EQ(configured.stop(SIGHUP), 0);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A unix datagram socket standing in for the service manager's $NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { ::close(fd_); }

  // The next message, or "" when none comes within five seconds.
  std::string next() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return {};
    char buffer[512];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string{};
  }

 private:
  fs::path path_;
  int fd_;
};

TEST(ReloadTest, TheServiceManagerHearsReadyReloadingAndStopping) {
  TempDir scratch;
  NotifySocket manager(scratch.path() / "notify");
  ServerProcess server(with_env({{"NOTIFY_SOCKET", (scratch.path() / "notify").string()}}));
  EXPECT_EQ(manager.next(), "READY=1");  // once it listens
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  EXPECT_EQ(manager.next(), "RELOADING=1");
  EXPECT_EQ(manager.next(), "READY=1");
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_TRUE(server.wait_exit().has_value());
}

}  // namespace
}  // namespace pelk::test
