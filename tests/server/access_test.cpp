// Access control on the real server: which routes need which token, refusals before the body is
// read, the wait that repeated wrong tokens earn, and tokens kept out of the logs.

#include "server/server_process.h"
#include "server/token_digest.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kWriter = "writer-token-1";  // may write app-*
constexpr std::string_view kViewer = "viewer-token-2";  // may write nothing

std::string auth_setting(bool read) {
  return fmt::format(
      R"({{read = {}, tokens = [{{name = "writer", sha256 = "{}", packages = ["app-*"]}}, {{name = "viewer", sha256 = "{}"}}]}})",
      read ? "true" : "false", sha256_hex(kWriter), sha256_hex(kViewer));
}

std::map<std::string, std::string> bearer(std::string_view token) {
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + std::string{token}}};
}

class AccessTest : public ::testing::TestWithParam<bool> {
 protected:
  AccessTest() : server_(with_env({{"PELK_AUTH", auth_setting(GetParam())}, {"PELK_LOG_LEVEL", "debug"}})) {}

  void SetUp() override {
    // A package that the writer may push to, with its build metadata and a first snapshot.
    ASSERT_EQ(server_.request("POST", "/api/pkg", R"({"name": "app-one"})", bearer(kWriter)).status, 200u);
    write_file(server_.data_dir() / "repos/app-one/Package.toml", "id = \"app-one\"\n");
    ASSERT_EQ(push("app-one", kWriter).status, 200u);
  }

  std::string archive() {
    TempDir source;
    source.write("Pelk.toml", "name = \"app-one\"\n");
    fs::path path = scratch_.path() / "snapshot.tar.gz";
    std::string command = "tar -czf '" + path.string() + "' -C '" + source.path().string() + "' .";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    return read_file(path);
  }
  HttpResponse push(const std::string& name, std::string_view token) {
    return server_.request("POST", "/api/pkg/" + name + "/push", archive(), bearer(token));
  }

  TempDir scratch_;
  ServerProcess server_;
};

// Every route with no token, a wrong one, one out of its scope and the right one. Reads are open
// unless `auth.read` is on; static files always are.
TEST_P(AccessTest, EveryRouteWithEveryKindOfToken) {
  const bool read_protected = GetParam();
  const unsigned read_refusal = read_protected ? 401 : 200;
  struct Case {
    std::string method, target, body;
    unsigned none, wrong, viewer, writer;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/pkg", R"({"name": "app-two"})", 401, 401, 403, 200},
      {"POST", "/api/pkg", R"({"name": "other"})", 401, 401, 403, 403},
      {"GET", "/api/pkg/app-one", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/api/pkg/app-one/pull", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/api/pkg/app-one/artifact", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/packages", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/packages/app-one", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/packages/app-one/~repo/Pelk.toml", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/packages/app-one/artifacts", "", read_refusal, read_refusal, 200, 200},
      {"GET", "/static/pelk.css", "", 200, 200, 200, 200},
  };
  for (const Case& c : cases) {
    const std::pair<std::string_view, unsigned> attempts[] = {
        {"", c.none}, {"not-a-token", c.wrong}, {kViewer, c.viewer}, {kWriter, c.writer}};
    for (const auto& [token, expected] : attempts) {
      HttpResponse answer = server_.request(c.method, c.target, c.body, bearer(token));
      EXPECT_EQ(answer.status, expected) << c.method << " " << c.target << " with '" << token << "'";
      if (answer.status == 401) {
        EXPECT_EQ(answer.header("www-authenticate"), "Bearer realm=\"pelk-server\"");
      }
    }
    fs::remove_all(server_.data_dir() / "repos/app-two");
  }
  // Pushes: only the writer, only inside its globs.
  write_file(server_.data_dir() / "repos/other/Package.toml", "id = \"other\"\n");
  EXPECT_EQ(push("app-one", "").status, 401u);
  EXPECT_EQ(push("app-one", "not-a-token").status, 401u);
  EXPECT_EQ(push("app-one", kViewer).status, 403u);
  EXPECT_EQ(push("other", kWriter).status, 403u);
  EXPECT_EQ(push("app-one", kWriter).status, 200u);
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/other/repo"));
}

// A refused push is answered from its header: a client that waits for "100 Continue" gets the
// refusal instead, and nothing of the body is stored.
TEST_P(AccessTest, RefusedPushIsAnsweredBeforeTheBody) {
  const std::string version_before = server_.get("/api/pkg/app-one/pull", bearer(kWriter)).header("etag");
  ASSERT_FALSE(version_before.empty());
  const std::pair<std::string_view, unsigned> cases[] = {{"", 401}, {kViewer, 403}};
  for (const auto& [token, status] : cases) {
    RawConnection connection(server_.port());
    std::string request = "POST /api/pkg/app-one/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n"
                          "Expect: 100-continue\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + std::string{token} + "\r\n";
    ASSERT_TRUE(connection.send(request + "\r\n"));
    std::string answer = connection.read_until_close(std::chrono::seconds(10));
    EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
    EXPECT_EQ(parse_http_response(answer).status, status) << token;
  }
  // The first snapshot is still the one served.
  HttpResponse pulled = server_.get("/api/pkg/app-one/pull", bearer(kWriter));
  EXPECT_EQ(pulled.status, 200u);
  EXPECT_EQ(pulled.header("etag"), version_before);
}

TEST_P(AccessTest, TokensNeverReachTheLogs) {
  (void)server_.get("/api/pkg/app-one", bearer("a-guess-that-is-wrong"));
  (void)push("app-one", kWriter);
  server_.stop(SIGTERM);
  for (const std::string& log : {server_.stdout_text(), server_.stderr_text()}) {
    EXPECT_THAT(log, Not(HasSubstr(std::string{kWriter})));
    EXPECT_THAT(log, Not(HasSubstr("a-guess-that-is-wrong")));
  }
  EXPECT_THAT(server_.stdout_text(), HasSubstr("auth.tokens: [writer, viewer]"));
}

// Repeated wrong tokens from one address are answered later and later; right ones are not.
TEST_P(AccessTest, RepeatedWrongTokensAreSlowedDown) {
  using Clock = std::chrono::steady_clock;
  auto timed = [&](std::string_view token) {
    auto start = Clock::now();
    unsigned status = server_.request("POST", "/api/pkg", R"({"name": "app-x"})", bearer(token)).status;
    return std::pair{status, Clock::now() - start};
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(timed("wrong").first, 401u);
  auto [status, waited] = timed("wrong");
  EXPECT_EQ(status, 401u);
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  auto [second_status, second_wait] = timed("wrong");
  EXPECT_EQ(second_status, 401u);
  EXPECT_GE(second_wait, std::chrono::milliseconds(450));
  EXPECT_EQ(timed(kWriter).first, 200u);
}

INSTANTIATE_TEST_SUITE_P(ReadOpenAndProtected, AccessTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadProtected" : "ReadOpen"; });

}  // namespace
}  // namespace pelk::test
