// The token of the config file goes only to its own server, with the real `pelk` against two
// recording servers on loopback; unknown keys of the file are warned about by name.

#include "client/client_fixture.h"
#include "client/hostile_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A server that answers 404 to everything and keeps the request heads it saw.
class RecordingServer {
 public:
  RecordingServer()
      : server_([this](const std::string& head) {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
          return HostileAnswer{http_answer("404 Not Found", "Content-Type: text/plain\r\n", "no")};
        }) {}
  std::string url() const { return server_.url(); }
  std::string last_head() {
    std::lock_guard lock(mutex_);
    return heads_.empty() ? std::string() : heads_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heads_;
  HostileServer server_;  // last: its thread uses the rest
};

TEST(ClientTokenPerServer, FileTokensGoOnlyToTheServerTheyBelongTo) {
  RecordingServer own;
  RecordingServer other;
  TempDir config_home;
  write_file(config_home.path() / "pelk/config.toml",
             "url = \"" + own.url() + "\"\n[servers.\"" + own.url() + "/\"]\ntoken = \"own-secret\"\n"
             "[servers.\"https://unrelated.example\"]\ntoken = \"unrelated-secret\"\npassword = \"x\"\n");
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", config_home.path().string()}};

  ClientResult to_own = run_client({"info", "p"}, with_variables(env));
  EXPECT_EQ(to_own.exit_code, kNotFound) << describe(to_own);
  EXPECT_THAT(own.last_head(), HasSubstr("Authorization: Bearer own-secret\r\n"));
  EXPECT_THAT(to_own.err, HasSubstr("unknown key `password`"));

  ClientResult to_other = run_client({"--url", other.url(), "info", "p"}, with_variables(env));
  EXPECT_EQ(to_other.exit_code, kNotFound) << describe(to_other);
  EXPECT_THAT(other.last_head(), HasSubstr("GET /api/pkg/p"));
  EXPECT_THAT(other.last_head(), Not(HasSubstr("Authorization")));

  // A token given for the run goes to the run's server, as before.
  auto given = env;
  given["PELK_TOKEN"] = "given-secret";
  ClientResult with_variable = run_client({"--url", other.url(), "info", "p"}, with_variables(given));
  EXPECT_THAT(other.last_head(), HasSubstr("Authorization: Bearer given-secret\r\n"));
  for (const auto* result : {&to_own, &to_other, &with_variable}) {
    for (const char* secret : {"own-secret", "unrelated-secret", "given-secret"}) {
      EXPECT_THAT(result->out + result->err, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace pelk::test
