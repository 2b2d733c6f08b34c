// Whole-process tests of start-up, its failures, exit codes, signals and shutdown.

#include "server/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ServerOptions failing_start() {
  ServerOptions options;
  options.wait_until_listening = false;
  return options;
}

TEST(Startup, NoEnvironmentFileStopsBeforeListening) {
  ServerOptions options = failing_start();
  options.env_file.reset();
  ServerProcess server(options);
  auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(server.stderr_text().find("not found"), std::string::npos) << server.stderr_text();
}

TEST(Startup, MalformedEnvironmentLineNamesLineAndPosition) {
  ServerOptions options = failing_start();
  options.env_file = "# settings\nGOOD=1\nBAD=x y\n";
  ServerProcess server(options);
  auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  std::string diagnostic = server.stderr_text();
  EXPECT_NE(diagnostic.find("BAD=x y"), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find("line 3"), std::string::npos) << diagnostic;
}

TEST(Startup, DirectoryNamedEnvIsPassedOverForTheParentsFile) {
  ServerOptions options;
  options.working_subdir = "inner";
  options.env_file.reset();
  options.directories = {"inner/.env"};
  options.files = {{".env", "PELK_LOG_LEVEL=normal\n"}};
  ServerProcess server(options);
  EXPECT_EQ(server.get("/api/pkg/x/artifact").status, 200u);
  // Only the parent's file could have raised the level to show per-request lines.
  EXPECT_NE(server.stdout_text().find("download_artifact"), std::string::npos) << server.stdout_text();
}

TEST(Startup, InheritedVariableWinsOverTheEnvironmentFile) {
  ServerOptions options;
  options.env_file = "PELK_IDENT=from-file\n";
  options.env = {{"PELK_IDENT", "from-parent"}};
  ServerProcess server(options);
  EXPECT_EQ(server.get("/api/pkg/x/artifact").header("server"), "from-parent");
}

struct InvalidSetting {
  const char* variable;
  const char* value;
};

class InvalidSettings : public testing::TestWithParam<InvalidSetting> {};

TEST_P(InvalidSettings, StopStartUpNamingKeyValueAndLayer) {
  ServerOptions options = failing_start();
  options.env = {{GetParam().variable, GetParam().value}};
  ServerProcess server(options);
  auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  std::string output = server.stdout_text() + server.stderr_text();
  EXPECT_NE(output.find(GetParam().variable), std::string::npos) << output;
  EXPECT_NE(output.find("aborting due to configuration error(s)"), std::string::npos) << output;
  EXPECT_EQ(output.find("launched"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidSettings,
                         testing::Values(InvalidSetting{"PELK_PORT", "70000"}, InvalidSetting{"PELK_WORKERS", "0"},
                                         InvalidSetting{"PELK_MAX_BLOCKING", "0"},
                                         InvalidSetting{"PELK_LOG_LEVEL", "loud"},
                                         InvalidSetting{"PELK_LIMITS", "{json=\"12 parsecs\"}"},
                                         InvalidSetting{"PELK_SHUTDOWN", "{signals=[\"nope\"]}"},
                                         InvalidSetting{"PELK_KEEP_ALIVE", "\"long\""},
                                         // Protected reading without a token would protect nothing.
                                         InvalidSetting{"PELK_AUTH", "{read = true}"},
                                         InvalidSetting{"PELK_ALLOWED_HOSTS", "[\"pkgs.example:80\"]"}),
                         [](const testing::TestParamInfo<InvalidSetting>& info) { return std::string(info.param.variable); });

TEST(Startup, MissingStaticDirectoryStopsBeforeBinding) {
  ServerOptions options = failing_start();
  options.with_assets = false;
  options.directories = {"templates"};
  ServerProcess server(options);
  auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(server.stderr_text().find("invalid directory: refusing to continue"), std::string::npos);
  std::string log = server.stdout_text();
  EXPECT_NE(log.find("Warning: Aborting early to prevent inevitable handler error."), std::string::npos) << log;
  EXPECT_EQ(log.find("launched"), std::string::npos);
}

TEST(Startup, TemplateThatFailsToParseStopsTheLaunch) {
  ServerOptions options = failing_start();
  options.with_assets = false;
  options.directories = {"static"};
  options.files = {{"templates/broken.html.mustache", "{{#open}} never closed"}};
  ServerProcess server(options);
  auto status = server.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(server.stdout_text().find("Template initialization failed. Aborting launch."), std::string::npos)
      << server.stdout_text();
}

TEST(Startup, PortInUseStopsWithBindError) {
  ServerProcess first;
  ServerOptions options = failing_start();
  options.env = {{"PELK_PORT", std::to_string(first.port())}};
  ServerProcess second(options);
  auto status = second.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.stdout_text().find("aborting due to socket bind error"), std::string::npos) << second.stdout_text();
}

TEST(Startup, LaunchSummaryAtEveryLevelButOff) {
  for (const char* level : {"critical", "normal", "debug"}) {
    ServerProcess server(with_env({{"PELK_LOG_LEVEL", level}}));
    std::string log = server.stdout_text();
    EXPECT_NE(log.find("launched from http://127.0.0.1:" + std::to_string(server.port())), std::string::npos)
        << level << "\n" << log;
    EXPECT_NE(log.find("(create_repo) POST /api/pkg"), std::string::npos) << level;
    EXPECT_NE(log.find("port: " + std::to_string(server.port())), std::string::npos) << level << "\n" << log;
  }
  ServerProcess silent(with_env({{"PELK_LOG_LEVEL", "off"}}));
  EXPECT_EQ(silent.get("/nowhere").status, 404u);
  EXPECT_EQ(silent.stdout_text(), "");
}

TEST(Shutdown, TermAndInterruptExitWithStatusZero) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    ServerProcess server(with_env({{"PELK_LOG_LEVEL", "normal"}}));
    // An idle kept-alive connection must not hold the shutdown up.
    RawConnection idle(server.port());
    ASSERT_TRUE(idle.send("GET /api/pkg/x/artifact HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(server.stop(signal_number, 10s), 0) << signal_number;
    std::string log = server.stdout_text();
    EXPECT_NE(log.find("Shutdown requested. Waiting for pending I/O..."), std::string::npos) << log;
    EXPECT_NE(log.find("Graceful shutdown completed successfully."), std::string::npos) << log;
  }
}

TEST(Shutdown, ConfiguredSignalsReplaceTheDefault) {
  ServerProcess server(with_env({{"PELK_SHUTDOWN", "{signals=[\"usr1\"], ctrlc=false}"}}));
  EXPECT_EQ(server.stop(SIGUSR1, 10s), 0);
}

TEST(Shutdown, WithCtrlcOffInterruptIsNotAGracefulShutdown) {
  ServerProcess server(with_env({{"PELK_SHUTDOWN", "{ctrlc=false}"}}));
  EXPECT_EQ(server.stop(SIGINT, 10s), 128 + SIGINT);
}

}  // namespace
}  // namespace pelk::test
