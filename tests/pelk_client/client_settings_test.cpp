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

TEST(ClientSettings, OriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8000"},
      {"HTTPS://Pkg.Example.ORG/path?q", "https://pkg.example.org:443"},
      {"https://pkg.example.org:443", "https://pkg.example.org:443"},
      {"http://pkg.example.org", "http://pkg.example.org:80"},
      {"http://user@host:81/x", "http://host:81"},
      {"http://[::1]:8000", "http://[::1]:8000"},
      {"http://[::1]", "http://[::1]:80"},
      {"ftp://host", std::nullopt},
      {"http://", std::nullopt},
      {"host:80", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(ClientSettings, FileTokensGoOnlyToTheirServer) {
  test::TempDir dir;
  const std::string file = dir.write("config.toml",
                                     "url = \"http://a.example:1\"\n"
                                     "token = \"top-token\"\n"
                                     "colour = \"blue\"\n"
                                     "[servers.\"https://b.example\"]\n"
                                     "token = \"b-token\"\n"
                                     "user = \"me\"\n"
                                     "[servers.\"http://c.example:3/\"]\n"
                                     "token = \"c-token\"\n")
                               .string();
  struct Case {
    std::optional<std::string> url_flag;
    std::optional<std::string> token_variable;
    std::string token;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "top-token"},                 // the file's own url
      {"http://A.example:1/", std::nullopt, "top-token"},        // the same origin
      {"https://b.example:443", std::nullopt, "b-token"},
      {"http://c.example:3", std::nullopt, "c-token"},
      {"http://b.example", std::nullopt, ""},                    // another scheme: another origin
      {"http://a.example:2", std::nullopt, ""},                  // another port
      {"http://elsewhere", std::nullopt, ""},
      {"http://elsewhere", "given-token", "given-token"},        // PELK_TOKEN is for this run's server
  };
  for (const Case& c : cases) {
    SettingsSources sources;
    sources.url_flag = c.url_flag;
    sources.token_variable = c.token_variable;
    sources.config_file = file;
    auto settings = resolve_settings(sources);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    EXPECT_EQ(settings->token, c.token) << c.url_flag.value_or("(file url)");
    ASSERT_EQ(settings->warnings.size(), 2u);
    EXPECT_NE(settings->warnings[0].find("`colour`"), std::string::npos) << settings->warnings[0];
    EXPECT_NE(settings->warnings[1].find("`user`"), std::string::npos) << settings->warnings[1];
  }

  for (const char* bad : {"[servers]\nx = 1\n", "servers = 3\n", "[servers.\"not-a-url\"]\ntoken = \"t\"\n",
                          "[servers.\"http://h\"]\ntoken = 5\n"}) {
    SettingsSources sources;
    sources.config_file = dir.write("bad.toml", bad).string();
    auto settings = resolve_settings(sources);
    ASSERT_FALSE(settings.has_value()) << bad;
    EXPECT_EQ(settings.error().code, ExitCode::local_file) << bad;
  }
}

}  // namespace
}  // namespace pelk::client
