#include "pelk_client/client_settings.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace pelk::client {
namespace {

TEST(ClientSettings, ConfigFilePathFollowsXdg) {
  EXPECT_EQ(config_file_path("/xdg", "/home/u"), "/xdg/pelk/config.toml");
  EXPECT_EQ(config_file_path(nullptr, "/home/u"), "/home/u/.config/pelk/config.toml");
  EXPECT_EQ(config_file_path("relative", "/home/u"), "/home/u/.config/pelk/config.toml");  // invalid: ignored
  EXPECT_EQ(config_file_path("", "/home/u"), "/home/u/.config/pelk/config.toml");
  EXPECT_EQ(config_file_path(nullptr, nullptr), std::nullopt);
}

TEST(ClientSettings, FlagBeatsVariableBeatsFileBeatsDefault) {
  test::TempDir dir;
  const std::string file = dir.write("config.toml", "url = \"http://file:1\"\ntoken = \"file-token\"\n").string();
  const std::string missing = (dir.path() / "none.toml").string();
  using Text = std::optional<std::string>;
  auto layers = [](Text url_flag, Text token_flag, Text url_variable, Text token_variable, Text config_file) {
    SettingsSources sources;
    sources.url_flag = std::move(url_flag);
    sources.token_flag = std::move(token_flag);
    sources.url_variable = std::move(url_variable);
    sources.token_variable = std::move(token_variable);
    sources.config_file = std::move(config_file);
    return sources;
  };
  struct Case {
    SettingsSources sources;
    std::string url;
    std::string token;
  };
  const Case cases[] = {
      {layers({}, {}, {}, {}, {}), "http://127.0.0.1:8000", ""},
      {layers({}, {}, {}, {}, missing), "http://127.0.0.1:8000", ""},
      {layers({}, {}, {}, {}, file), "http://file:1", "file-token"},
      {layers({}, {}, "http://var:2", "var-token", file), "http://var:2", "var-token"},
      {layers("http://flag:3/", "flag-token", "http://var:2", "var-token", file), "http://flag:3", "flag-token"},
      {layers({}, "flag-token", {}, {}, file), "http://file:1", "flag-token"},
  };
  for (const Case& c : cases) {
    auto settings = resolve_settings(c.sources);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    EXPECT_EQ(settings->url, c.url);
    EXPECT_EQ(settings->token, c.token);
  }
}

TEST(ClientSettings, BadFilesAndUrlsAreRefused) {
  test::TempDir dir;
  struct Case {
    std::string file_text;
    ExitCode code;
  };
  const Case cases[] = {
      {"url = ", ExitCode::local_file},
      {"url = 8000", ExitCode::local_file},
      {"token = true", ExitCode::local_file},
      {"url = \"ftp://x\"", ExitCode::usage},
      {"url = \"127.0.0.1:8000\"", ExitCode::usage},
  };
  for (const Case& c : cases) {
    SettingsSources sources;
    sources.config_file = dir.write("config.toml", c.file_text).string();
    auto settings = resolve_settings(sources);
    ASSERT_FALSE(settings.has_value()) << c.file_text;
    EXPECT_EQ(settings.error().code, c.code) << c.file_text;
  }
}

}  // namespace
}  // namespace pelk::client
