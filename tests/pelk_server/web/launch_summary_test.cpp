#include "web/launch_summary.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelk::web {
namespace {

namespace fs = std::filesystem;

class LaunchSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (fs::path p = dir_.path();; p = p.parent_path()) {
      if (fs::exists(p / kSettingsFileName)) {
        GTEST_SKIP() << "a settings file exists above the scratch directory: " << p;
      }
      if (p == p.parent_path()) break;
    }
  }

  Settings load_ok(const Environment& environment) {
    auto settings = load_settings(dir_.path(), environment);
    if (!settings) {
      ADD_FAILURE() << "unexpected problems: "
                    << ::testing::PrintToString(settings.error().problems);
      return Settings{};
    }
    return *settings;
  }

  pelk::test::TempDir dir_;
};

TEST_F(LaunchSummaryTest, SummaryHasOneLinePerSettingWithItsSource) {
  Settings settings = load_ok(
      {{"PELK_PORT", "9000"}, {"PELK_LIMITS", "{json=\"2 MiB\"}"}, {"PELK_IDENT", "false"}});
  std::vector<std::string> lines = describe_settings(settings);
  EXPECT_THAT(lines, ::testing::IsSupersetOf({
                         "profile: release",
                         "address: 127.0.0.1",
                         "allowed_hosts: [127.0.0.1, localhost, ::1]",
                         "port: 9000 (from PELK_PORT)",
                         "ident: false (from PELK_IDENT)",
                         "limits.json: 2 MiB (from PELK_LIMITS)",
                         "limits.form: 32 KiB",
                         "limits.archive-members: 1000000",
                         "limits.archive-size: 16 GiB",
                         "shutdown.signals: [term]",
                         "shutdown.grace: 2s",
                         "log_level: critical",
                         "template_dir: templates",
                         "write_timeout: 60s",
                     }));
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(LaunchSummaryTest, ControlCharactersInValuesAndSourcesStayOnOneLine) {
  Settings settings = load_ok({{"PELK_TEMP_DIR", "/tmp/a\nb"}});
  settings.settings_file = "/etc/x\ry.toml";
  std::vector<std::string> lines = describe_settings(settings);
  EXPECT_THAT(lines, ::testing::Contains("temp_dir: /tmp/a\\nb (from PELK_TEMP_DIR)"));
  EXPECT_THAT(lines, ::testing::Contains("settings file: /etc/x\\ry.toml"));
}

}  // namespace
}  // namespace pelk::web
