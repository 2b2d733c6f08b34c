#include "web/settings.h"

#include "support/temp_dir.h"
#include "support/byte_units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace pelk::web {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test::GiB;
using test::KiB;
using test::MiB;

using ScratchDir = pelk::test::TempDir;
using pelk::test::write_file;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (fs::path p = dir_.path();; p = p.parent_path()) {
      if (fs::exists(p / kSettingsFileName)) {
        GTEST_SKIP() << "a settings file exists above the scratch directory: " << p;
      }
      if (p == p.parent_path()) break;
    }
  }

  Settings load_ok(const Environment& environment) { return load_ok(dir_.path(), environment); }
  Settings load_ok(const fs::path& working_dir, const Environment& environment) {
    auto settings = load_settings(working_dir, environment);
    if (!settings) {
      ADD_FAILURE() << "unexpected problems: "
                    << ::testing::PrintToString(settings.error().problems);
      return Settings{};
    }
    return *settings;
  }
  std::vector<std::string> problems(const Environment& environment) {
    auto settings = load_settings(dir_.path(), environment);
    if (settings) return {};
    return settings.error().problems;
  }

  ScratchDir dir_;
};

TEST_F(SettingsTest, DefaultsWithoutFileOrVariables) {
  Settings settings = load_ok({});
  EXPECT_EQ(settings.profile, "release");
  EXPECT_EQ(settings.address, "127.0.0.1");
  EXPECT_EQ(settings.port, 8000);
  EXPECT_GE(settings.workers, 1u);
  EXPECT_EQ(settings.workers, default_worker_count());
  EXPECT_EQ(settings.max_blocking, 512u);
  EXPECT_EQ(settings.ident, "pelk-server");
  EXPECT_EQ(settings.ip_header, "X-Real-IP");
  const std::map<std::string, std::uint64_t, std::less<>> limits{
      {"form", 32 * KiB},    {"data-form", 2 * MiB},     {"file", 1 * MiB},
      {"string", 8 * KiB},   {"bytes", 8 * KiB},         {"json", 1 * MiB},
      {"msgpack", 1 * MiB},  {"archive-size", 16 * GiB}, {"archive-members", 1000000},
      {"archive-path", 4096}, {"archive-ratio", 200},     {"config", 1 * MiB},
      {"file-view", 1 * MiB}};
  EXPECT_EQ(settings.limits, limits);
  EXPECT_EQ(settings.temp_dir, "/tmp");
  EXPECT_EQ(settings.keep_alive, 5u);
  EXPECT_TRUE(settings.shutdown.ctrlc);
  EXPECT_EQ(settings.shutdown.signals, std::vector<std::string>{"term"});
  EXPECT_EQ(settings.shutdown.signal_numbers, std::vector<int>{SIGTERM});
  EXPECT_EQ(settings.shutdown.grace, 2u);
  EXPECT_EQ(settings.shutdown.mercy, 3u);
  EXPECT_TRUE(settings.shutdown.force);
  EXPECT_EQ(settings.log_level, LogLevel::critical);
  EXPECT_TRUE(settings.cli_colors);
  EXPECT_EQ(settings.template_dir, "templates");
  EXPECT_EQ(settings.header_timeout, 10u);
  EXPECT_EQ(settings.write_timeout, 60u);
  EXPECT_EQ(settings.lock_timeout, 30u);
  EXPECT_TRUE(settings.pull_cache);
  EXPECT_EQ(settings.pull_cache_size, 4ull << 30);
  EXPECT_TRUE(settings.atomic_exchange);
  EXPECT_EQ(settings.max_connections, 4096u);
  EXPECT_EQ(settings.max_connections_per_address, 256u);
  EXPECT_EQ(settings.settings_file, "");
  EXPECT_EQ(settings.source_of("port"), "default");
  EXPECT_EQ(settings.source_of("limits.json"), "default");
}

TEST_F(SettingsTest, UploadBoundsHaveDefaultsAndTakeFileAndVariables) {
  Settings defaults = load_ok({});
  EXPECT_EQ(defaults.max_uploads, std::max<std::uint64_t>(4, 2 * std::uint64_t{default_worker_count()}));
  EXPECT_EQ(defaults.min_upload_rate, 1024u);
  EXPECT_EQ(defaults.upload_rate_grace, 10u);

  write_file(dir_.path() / "pelk-server.toml", "[default]\nmin_upload_rate = \"2 KiB\"\nmax_uploads = 3\n");
  Settings set = load_ok({{"PELK_UPLOAD_RATE_GRACE", "30"}, {"PELK_MAX_UPLOADS", "12"}});
  EXPECT_EQ(set.min_upload_rate, 2048u);
  EXPECT_EQ(set.max_uploads, 12u);  // the variable beats the file
  EXPECT_EQ(set.upload_rate_grace, 30u);
  EXPECT_EQ(load_ok({{"PELK_MIN_UPLOAD_RATE", "0"}}).min_upload_rate, 0u);  // no floor
  EXPECT_EQ(load_ok({{"PELK_PULL_CACHE_SIZE", "\"512 MiB\""}}).pull_cache_size, 512ull << 20);
}

TEST_F(SettingsTest, HistoryKeepsTenVersionsByDefaultAndTakesAnAge) {
  Settings defaults = load_ok({});
  EXPECT_EQ(defaults.history_keep, 10u);
  EXPECT_EQ(defaults.history_max_age, std::nullopt);
  struct Case {
    std::string value;
    std::uint64_t keep;
    std::optional<std::uint64_t> max_age;
  };
  for (const Case& c : std::vector<Case>{{"{keep = 0}", 0, std::nullopt},
                                         {"{keep = 3, max_age = 90}", 3, 90},
                                         {"{max_age = \"45s\"}", 10, 45},
                                         {"{max_age = \"90m\"}", 10, 5400},
                                         {"{max_age = \"12h\"}", 10, 43200},
                                         {"{max_age = \"30d\"}", 10, 2592000},
                                         {"{max_age = \"2w\"}", 10, 1209600}}) {
    Settings set = load_ok({{"PELK_HISTORY", c.value}});
    EXPECT_EQ(set.history_keep, c.keep) << c.value;
    EXPECT_EQ(set.history_max_age, c.max_age) << c.value;
  }
  write_file(dir_.path() / "pelk-server.toml", "[default.history]\nkeep = 4\n");
  EXPECT_EQ(load_ok({}).history_keep, 4u);
}

TEST_F(SettingsTest, VariablesAreTypedAndPrefixIgnoresCase) {
  Settings settings = load_ok({
      {"PELK_PORT", "9000"},
      {"pelk_workers", "3"},
      {"Pelk_Max_Blocking", "16"},
      {"PELK_ADDRESS", "::1"},
      {"PELK_IDENT", "false"},
      {"PELK_IP_HEADER", "X-Forwarded-For"},
      {"PELK_CLI_COLORS", "false"},
      {"PELK_LOG_LEVEL", "Debug"},
      {"PELK_KEEP_ALIVE", "0"},
      {"PELK_SHUTDOWN", "{signals = [\"hup\", \"USR1\"], grace = 7, ctrlc = false}"},
      {"PELK_HEADER_TIMEOUT", "30"},
      {"PELK_WRITE_TIMEOUT", "2"},
      {"PELK_MAX_CONNECTIONS", "10"},
      {"PELK_MAX_CONNECTIONS_PER_ADDRESS", "3"},
      {"PELK_TEMP_DIR", "/var/tmp"},
      {"TMPDIR", "/ignored/when/temp_dir/is/set"},
      {"PELK_UNKNOWN_KEY", "[1, {x = 2}]"},
      {"PELKPORT", "1"},  // no prefix: not a setting
  });
  EXPECT_EQ(settings.port, 9000);
  EXPECT_EQ(settings.workers, 3u);
  EXPECT_EQ(settings.max_blocking, 16u);
  EXPECT_EQ(settings.address, "::1");
  EXPECT_EQ(settings.ident, std::nullopt);
  EXPECT_EQ(settings.ip_header, "X-Forwarded-For");
  EXPECT_FALSE(settings.cli_colors);
  EXPECT_EQ(settings.log_level, LogLevel::debug);
  EXPECT_EQ(settings.keep_alive, 0u);
  EXPECT_EQ(settings.shutdown.signals, (std::vector<std::string>{"hup", "usr1"}));
  EXPECT_EQ(settings.shutdown.signal_numbers, (std::vector<int>{SIGHUP, SIGUSR1}));
  EXPECT_EQ(settings.shutdown.grace, 7u);
  EXPECT_FALSE(settings.shutdown.ctrlc);
  EXPECT_EQ(settings.shutdown.mercy, 3u);  // members not named keep their defaults
  EXPECT_TRUE(settings.shutdown.force);
  EXPECT_EQ(settings.header_timeout, 30u);
  EXPECT_EQ(settings.write_timeout, 2u);
  EXPECT_EQ(settings.max_connections, 10u);
  EXPECT_EQ(settings.max_connections_per_address, 3u);
  EXPECT_EQ(settings.temp_dir, "/var/tmp");
  EXPECT_EQ(settings.source_of("port"), "PELK_PORT");
  EXPECT_EQ(settings.source_of("workers"), "pelk_workers");
  EXPECT_EQ(settings.source_of("shutdown.grace"), "PELK_SHUTDOWN");
  EXPECT_EQ(settings.source_of("shutdown.mercy"), "default");
}

TEST_F(SettingsTest, TextValuesOfVariables) {
  // Anything that is not a whole TOML value is text; a TOML string is taken without its quotes.
  Settings settings = load_ok({{"PELK_IDENT", "my server/1.0 (x)"}, {"PELK_TEMP_DIR", "\"/q\""}});
  EXPECT_EQ(settings.ident, "my server/1.0 (x)");
  EXPECT_EQ(settings.temp_dir, "/q");
  EXPECT_EQ(load_ok({{"PELK_IDENT", "\"5\""}}).ident, "5");
  EXPECT_EQ(load_ok({{"TMPDIR", "/scratch"}}).temp_dir, "/scratch");
  EXPECT_EQ(load_ok({{"TMPDIR", ""}}).temp_dir, "/tmp");
}

TEST_F(SettingsTest, JsonLimitFromVariableLeavesOtherLimits) {
  Settings settings = load_ok({{"PELK_LIMITS", "{json=\"2 MiB\"}"}});
  std::map<std::string, std::uint64_t, std::less<>> expected = default_limits();
  expected["json"] = 2 * MiB;
  EXPECT_EQ(settings.limits, expected);
  EXPECT_EQ(settings.source_of("limits.json"), "PELK_LIMITS");
  EXPECT_EQ(settings.source_of("limits.form"), "default");
}

TEST_F(SettingsTest, LimitsMergeMemberByMemberAcrossLayers) {
  write_file(dir_.path() / "pelk-server.toml",
             "[default]\nlimits = { form = \"64 KiB\", json = 5, custom = \"3 kB\" }\n"
             "[release.limits]\nfile = \"1.5 MiB\"\n");
  Settings settings = load_ok({{"PELK_LIMITS", "{json = 2097152}"}});
  EXPECT_EQ(settings.limits["form"], 64 * KiB);
  EXPECT_EQ(settings.limits["file"], 1536 * KiB);
  EXPECT_EQ(settings.limits["json"], 2 * MiB);
  EXPECT_EQ(settings.limits["custom"], 3000u);  // unknown kinds are kept
  EXPECT_EQ(settings.limits["string"], 8 * KiB);
  std::string file = (dir_.path() / "pelk-server.toml").string();
  EXPECT_EQ(settings.source_of("limits.form"), file);
  EXPECT_EQ(settings.source_of("limits.json"), "PELK_LIMITS");
}

TEST_F(SettingsTest, ProfilesGlobalAndVariablesInPriorityOrder) {
  write_file(dir_.path() / "pelk-server.toml",
             "[default]\nport = 1000\naddress = \"::1\"\nkeep_alive = 9\n"
             "[DEBUG]\nport = 2000\nkeep_alive = 8\n"
             "[release]\nport = 3000\n"
             "[global]\nworkers = 7\nkeep_alive = 1\n"
             "port = 7\n"  // belongs to [global] too
             "[other]\nmax_blocking = 1\n");
  // The variable profile names "debug"; table names compare without case. [global] beats every
  // profile table.
  Settings debug = load_ok({{"PELK_PROFILE", "debug"}});
  EXPECT_EQ(debug.profile, "debug");
  EXPECT_EQ(debug.port, 7);
  EXPECT_EQ(debug.keep_alive, 1u);
  EXPECT_EQ(debug.workers, 7u);
  EXPECT_EQ(debug.address, "::1");      // from [default]
  EXPECT_EQ(debug.max_blocking, 512u);  // [other] is not active

  write_file(
      dir_.path() / "pelk-server.toml",
      "[default]\nport = 1000\naddress = \"::1\"\n[debug]\nport = 2000\n[release]\nport = 3000\n");
  EXPECT_EQ(load_ok({{"PELK_PROFILE", "Debug"}}).port, 2000);
  EXPECT_EQ(load_ok({}).port, 3000);
  EXPECT_EQ(load_ok({{"PELK_PROFILE", "staging"}}).port, 1000);
  Settings overridden = load_ok({{"PELK_PROFILE", "debug"}, {"PELK_PORT", "4000"}});
  EXPECT_EQ(overridden.port, 4000);
  EXPECT_EQ(overridden.source_of("port"), "PELK_PORT");
  EXPECT_EQ(overridden.source_of("address"), (dir_.path() / "pelk-server.toml").string());
}

TEST_F(SettingsTest, FileIsFoundUpwardAndPathsAreRelativeToIt) {
  fs::path etc = dir_.path() / "etc" / "srv";
  write_file(etc / "pelk-server.toml",
             "[default]\ntemplate_dir = \"tpl\"\ntemp_dir = \"scratch\"\n");
  fs::path deeper = etc / "a" / "b";
  fs::create_directories(deeper);
  Settings settings = load_ok(deeper, {});
  EXPECT_EQ(settings.settings_file, (etc / "pelk-server.toml").string());
  EXPECT_EQ(fs::path{settings.template_dir}, etc / "tpl");
  EXPECT_EQ(fs::path{settings.temp_dir}, etc / "scratch");

  // From a variable, a relative path is relative to the working directory.
  Settings from_variable = load_ok(deeper, {{"PELK_TEMPLATE_DIR", "mine"}});
  EXPECT_EQ(fs::path{from_variable.template_dir}, deeper / "mine");
  EXPECT_EQ(load_ok(deeper, {{"PELK_TEMPLATE_DIR", "/abs/t"}}).template_dir, "/abs/t");
}

TEST_F(SettingsTest, ConfigVariableNamesAnotherFile) {
  write_file(dir_.path() / "conf" / "other.toml", "[default]\nport = 1234\ntemplate_dir = \"t\"\n");
  write_file(dir_.path() / "pelk-server.toml", "[default]\nport = 1\n");
  fs::path working = dir_.path() / "x" / "y";
  fs::create_directories(working);

  Settings relative = load_ok(working, {{"PELK_CONFIG", "conf/other.toml"}});
  EXPECT_EQ(relative.port, 1234);
  EXPECT_EQ(fs::path{relative.template_dir}, dir_.path() / "conf" / "t");

  fs::path absolute = dir_.path() / "conf" / "other.toml";
  EXPECT_EQ(load_ok(working, {{"PELK_CONFIG", absolute.string()}}).port, 1234);

  // A named file that does not exist stops start-up: the operator meant its settings to apply.
  auto missing = load_settings(working, {{"PELK_CONFIG", "nowhere.toml"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().problems, ::testing::ElementsAre(HasSubstr("PELK_CONFIG = nowhere.toml: no such settings file")));
}

TEST_F(SettingsTest, UnknownNamesInTheFileAreTyposOrWarnings) {
  // A misspelt table holding tokens would leave writing open to anyone: it stops start-up.
  write_file(dir_.path() / "pelk-server.toml",
             "[default.auht]\nread = true\n[default]\nPort = 9000\nmax_uploads = 3\n");
  std::vector<std::string> found = problems({});
  EXPECT_THAT(found, ::testing::UnorderedElementsAre(HasSubstr("auht (from "), HasSubstr("Port (from ")));
  EXPECT_THAT(found, ::testing::Contains(HasSubstr("did you mean auth?")));
  EXPECT_THAT(found, ::testing::Contains(HasSubstr("did you mean port?")));

  // Names far from every setting are accepted and named in a warning, each once; so are keys
  // outside any profile table and a profile the file does not define.
  write_file(dir_.path() / "pelk-server.toml",
             "workers_per_core = 2\n[default]\ncolour_scheme = \"dark\"\n[global]\ncolour_scheme = \"x\"\n"
             "[default.shutdown]\nafterwards = \"bell\"\n");
  Settings settings = load_ok({{"PELK_PROFILE", "staging"}, {"PELK_URL", "http://x"}, {"PELK_TOKEN", "t"}});
  EXPECT_THAT(settings.warnings,
              ::testing::UnorderedElementsAre(HasSubstr("workers_per_core (from "), HasSubstr("colour_scheme (from "),
                                              HasSubstr("shutdown.afterwards (from "),
                                              HasSubstr("profile staging (from PELK_PROFILE) has no table")));
  EXPECT_EQ(load_ok({}).warnings.size(), 3u) << ::testing::PrintToString(load_ok({}).warnings);
}

struct InvalidCase {
  Environment environment;
  std::string problem;  // a substring of the one problem expected
};

TEST_F(SettingsTest, EveryInvalidValueNamesKeyValueAndLayer) {
  const std::vector<InvalidCase> cases = {
      {{{"PELK_PORT", "70000"}}, "port = 70000 (from PELK_PORT): not a port number (0 to 65535)"},
      {{{"PELK_PORT", "-1"}}, "port = -1 (from PELK_PORT): not a port number"},
      {{{"PELK_PORT", "80.5"}}, "port = 80.5 (from PELK_PORT)"},
      {{{"PELK_WORKERS", "0"}}, "workers = 0 (from PELK_WORKERS)"},
      {{{"PELK_WORKERS", "many"}}, "workers = \"many\" (from PELK_WORKERS)"},
      {{{"PELK_MAX_BLOCKING", "0"}}, "max_blocking = 0 (from PELK_MAX_BLOCKING)"},
      {{{"PELK_LOG_LEVEL", "loud"}}, "log_level = \"loud\" (from PELK_LOG_LEVEL): not a log level"},
      {{{"PELK_LIMITS", "{json=\"2 XB\"}"}},
       "limits.json = \"2 XB\" (from PELK_LIMITS): not a byte size"},
      {{{"PELK_LIMITS", "{json=-5}"}}, "limits.json = -5 (from PELK_LIMITS)"},
      {{{"PELK_LIMITS", "{form=\"99999 EiB\"}"}}, "limits.form = \"99999 EiB\" (from PELK_LIMITS)"},
      {{{"PELK_LIMITS", "5"}}, "limits = 5 (from PELK_LIMITS): expected a table"},
      {{{"PELK_SHUTDOWN", "{signals=[\"term\", \"kill\"]}"}},
       "shutdown.signals = [\"term\", \"kill\"] (from PELK_SHUTDOWN): unknown signal \"kill\""},
      {{{"PELK_SHUTDOWN", "{grace=-1}"}}, "shutdown.grace = -1 (from PELK_SHUTDOWN)"},
      {{{"PELK_SHUTDOWN", "{force=\"yes\"}"}}, "shutdown.force = \"yes\" (from PELK_SHUTDOWN)"},
      {{{"PELK_IDENT", "5"}}, "ident = 5 (from PELK_IDENT): expected text or false"},
      {{{"PELK_IDENT", "true"}}, "ident = true (from PELK_IDENT)"},
      {{{"PELK_IDENT", "\"a\\r\\nX-Evil: 1\""}}, "ident = \"a\\r\\nX-Evil: 1\" (from PELK_IDENT)"},
      {{{"PELK_IP_HEADER", "X Real IP"}}, "ip_header = \"X Real IP\" (from PELK_IP_HEADER)"},
      {{{"PELK_KEEP_ALIVE", "-1"}}, "keep_alive = -1 (from PELK_KEEP_ALIVE)"},
      {{{"PELK_ADDRESS", "localhost"}}, "address = \"localhost\" (from PELK_ADDRESS): not an IPv4"},
      {{{"PELK_ADDRESS", "1.2.3"}}, "address = \"1.2.3\" (from PELK_ADDRESS)"},
      {{{"PELK_CLI_COLORS", "yes"}}, "cli_colors = \"yes\" (from PELK_CLI_COLORS)"},
      {{{"PELK_TEMPLATE_DIR", "[1]"}}, "template_dir = [1] (from PELK_TEMPLATE_DIR)"},
      {{{"PELK_HEADER_TIMEOUT", "0"}}, "header_timeout = 0 (from PELK_HEADER_TIMEOUT)"},
      {{{"PELK_WRITE_TIMEOUT", "0"}}, "write_timeout = 0 (from PELK_WRITE_TIMEOUT)"},
      {{{"PELK_MAX_CONNECTIONS", "0"}}, "max_connections = 0 (from PELK_MAX_CONNECTIONS)"},
      {{{"PELK_MAX_CONNECTIONS_PER_ADDRESS", "0"}},
       "max_connections_per_address = 0 (from PELK_MAX_CONNECTIONS_PER_ADDRESS)"},
      {{{"PELK_MAX_UPLOADS", "0"}}, "max_uploads = 0 (from PELK_MAX_UPLOADS): expected a positive integer"},
      {{{"PELK_MIN_UPLOAD_RATE", "fast"}}, "min_upload_rate = \"fast\" (from PELK_MIN_UPLOAD_RATE): not a byte size"},
      {{{"PELK_MIN_UPLOAD_RATE", "-1"}}, "min_upload_rate = -1 (from PELK_MIN_UPLOAD_RATE)"},
      {{{"PELK_UPLOAD_RATE_GRACE", "0"}}, "upload_rate_grace = 0 (from PELK_UPLOAD_RATE_GRACE)"},
      // Names one or two edits from a known setting are taken for its typo.
      {{{"PELK_PROT", "9000"}}, "prot (from PELK_PROT): not a setting; did you mean port?"},
      {{{"PELK_ACESS_LOG", "json"}}, "acess_log (from PELK_ACESS_LOG): not a setting; did you mean access_log?"},
      {{{"PELK_LIMITS", "{archive_size=\"1 GiB\"}"}},
       "limits.archive_size (from PELK_LIMITS): not a setting; did you mean limits.archive-size?"},
      {{{"PELK_SHUTDOWN", "{grase=1}"}}, "shutdown.grase (from PELK_SHUTDOWN): not a setting; did you mean shutdown.grace?"},
      {{{"PELK_HISTORY", "{kep=5}"}}, "history.kep (from PELK_HISTORY): not a setting; did you mean history.keep?"},
      {{{"PELK_HISTORY", "{max_ag=5}"}}, "history.max_ag (from PELK_HISTORY): not a setting; did you mean history.max_age?"},
      {{{"PELK_HISTORY", "{keep=-1}"}}, "history.keep = -1 (from PELK_HISTORY): expected a count of versions"},
      {{{"PELK_HISTORY", "{max_age=\"soon\"}"}}, "history.max_age = \"soon\" (from PELK_HISTORY): expected positive seconds"},
      {{{"PELK_HISTORY", "{max_age=\"0d\"}"}}, "history.max_age = \"0d\" (from PELK_HISTORY)"},
      {{{"PELK_HISTORY", "{max_age=0}"}}, "history.max_age = 0 (from PELK_HISTORY)"},
  };
  for (const InvalidCase& c : cases) {
    std::vector<std::string> found = problems(c.environment);
    ASSERT_EQ(found.size(), 1u) << c.problem << ": " << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.problem));
  }
}

TEST_F(SettingsTest, FileProblemsNameTheFileAndAllAreCollected) {
  write_file(dir_.path() / "pelk-server.toml",
             "[default]\nport = 70000\nlog_level = \"verbose\"\nworkers = 0\nunknown = \"fine\"\n"
             "[default.limits]\njson = \"lots\"\n");
  std::string file = (dir_.path() / "pelk-server.toml").string();
  std::vector<std::string> found = problems({{"PELK_MAX_BLOCKING", "0"}});
  EXPECT_THAT(found, ::testing::UnorderedElementsAre(
                         "port = 70000 (from " + file + "): not a port number (0 to 65535)",
                         HasSubstr("log_level = \"verbose\" (from " + file + ")"),
                         HasSubstr("workers = 0 (from " + file + ")"),
                         HasSubstr("limits.json = \"lots\" (from " + file + ")"),
                         HasSubstr("max_blocking = 0 (from PELK_MAX_BLOCKING)")));
}

TEST_F(SettingsTest, VariableOverridesAnInvalidFileValue) {
  write_file(dir_.path() / "pelk-server.toml", "[default]\nport = 70000\n");
  EXPECT_EQ(load_ok({{"PELK_PORT", "81"}}).port, 81);
}

TEST_F(SettingsTest, HostileFilesGiveProblemsNotCrashes) {
  std::string deep_inline = "[default]\nx = " + std::string(5000, '[') + "\n";
  std::string deep_header = "[default]\n[";
  std::string deep_key = "[default]\n";
  for (int i = 0; i < 200000; ++i) {
    deep_header += i ? ".a" : "a";
    deep_key += i ? ".a" : "a";
  }
  deep_header += "]\n";
  deep_key += " = 1\n";
  const std::vector<std::string> documents = {
      "[default]\nident = \"\xff\xfe\"\n",  // invalid UTF-8
      "# \xc0\xaf\n[default]\n",
      deep_inline,
      deep_header,
      deep_key,
      "[default]\nport = \n",
      "[default]\nport = 1\nport = 2\n",
      std::string("[default]\nident = \"a\0b\"\n", 24),
  };
  std::string file = (dir_.path() / "pelk-server.toml").string();
  for (const std::string& document : documents) {
    write_file(dir_.path() / "pelk-server.toml", document);
    std::vector<std::string> found = problems({});
    ASSERT_EQ(found.size(), 1u) << document.substr(0, 40);
    EXPECT_THAT(found[0], HasSubstr("settings file " + file + ": "));
    EXPECT_EQ(found[0].find('\n'), std::string::npos) << found[0];
  }
}

TEST_F(SettingsTest, DeepButBoundedKeysStillLoad) {
  // Just under the nesting guard: parsed, built and freed without trouble; the key is unknown.
  std::string document = "[default]\n";
  for (int i = 0; i < 1020; ++i) document += i ? ".a" : "a";
  document += " = 1\nport = 81\n";
  write_file(dir_.path() / "pelk-server.toml", document);
  EXPECT_EQ(load_ok({}).port, 81);
}

TEST_F(SettingsTest, HostileVariableValuesAreText) {
  std::string deep_key = "{";
  for (int i = 0; i < 100000; ++i) deep_key += i ? ".a" : "a";
  deep_key += " = 1}";
  // As an unknown key it is ignored; as a known one it is a wrong type, rendered briefly.
  EXPECT_TRUE(load_settings(dir_.path(), {{"PELK_WHATEVER", deep_key}}).has_value());
  std::vector<std::string> found =
      problems({{"PELK_LIMITS", deep_key}, {"PELK_PORT", "1\nport = 2"}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_THAT(found[0], HasSubstr("port = \"1\\nport = 2\" (from PELK_PORT)"));
  EXPECT_THAT(found[1], HasSubstr("limits = \"{a.a.a"));
  EXPECT_LT(found[1].size(), 400u);
  EXPECT_FALSE(
      load_settings(dir_.path(), {{"PELK_LIMITS", "{x = " + std::string(3000, '[') + "}"}}));
}

TEST_F(SettingsTest, AuthTokensFromFileAndVariable) {
  const std::string digest_a(64, 'a');
  const std::string digest_b = std::string(63, 'b') + "C";  // upper case is read as lower case
  write_file(dir_.path() / "pelk-server.toml",
             "[default.auth]\n"
             "read = true\n"
             "tokens = [\n"
             "  { name = \"ci\", sha256 = \"" + digest_a + "\", packages = [\"app-*\", \"lib\"] },\n"
             "  { name = \"viewer\", sha256 = \"" + digest_b + "\" },\n"
             "]\n");
  Settings settings = load_ok({});
  ASSERT_EQ(settings.auth.tokens.size(), 2u);
  EXPECT_TRUE(settings.auth.read);
  EXPECT_EQ(settings.auth.tokens[0].name, "ci");
  EXPECT_EQ(settings.auth.tokens[0].packages, (std::vector<std::string>{"app-*", "lib"}));
  EXPECT_EQ(settings.auth.tokens[1].sha256, std::string(63, 'b') + "c");
  EXPECT_TRUE(settings.auth.tokens[1].packages.empty());

  // The variable replaces the file's token list and keeps its `read`.
  Settings overridden = load_ok({{"PELK_AUTH", "{tokens = [{name = \"x\", sha256 = \"" + digest_a + "\"}]}"}});
  ASSERT_EQ(overridden.auth.tokens.size(), 1u);
  EXPECT_EQ(overridden.auth.tokens[0].name, "x");
  EXPECT_TRUE(overridden.auth.read);
  EXPECT_EQ(overridden.source_of("auth.tokens"), "PELK_AUTH");
  EXPECT_EQ(load_ok({}).source_of("auth.read"), (dir_.path() / "pelk-server.toml").string());
}

TEST_F(SettingsTest, AuthProblemsAreRefused) {
  const std::string digest(64, 'a');
  const std::vector<InvalidCase> cases = {
      {{{"PELK_AUTH", "{read = 1}"}}, "auth.read = 1 (from PELK_AUTH): expected true or false"},
      {{{"PELK_AUTH", "{tokens = \"secret\"}"}}, "auth.tokens = \"secret\" (from PELK_AUTH): expected an array"},
      {{{"PELK_AUTH", "{token = []}"}}, "unknown member of auth"},
      {{{"PELK_AUTH", "{tokens = [{name = \"a\", sha256 = \"abc\"}]}"}}, "token a: sha256 must be 64"},
      {{{"PELK_AUTH", "{tokens = [{name = \"a\", sha256 = \"" + std::string(64, 'g') + "\"}]}"}},
       "sha256 must be 64 hexadecimal digits"},
      {{{"PELK_AUTH", "{tokens = [{sha256 = \"" + digest + "\"}]}"}}, "every token needs a name"},
      {{{"PELK_AUTH", "{tokens = [{name = \"a\\n\", sha256 = \"" + digest + "\"}]}"}}, "every token needs a name"},
      // A misspelt key would otherwise leave the token without its rules.
      {{{"PELK_AUTH", "{tokens = [{name = \"a\", sha256 = \"" + digest + "\", package = [\"*\"]}]}"}},
       "unknown or mistyped key package"},
      {{{"PELK_AUTH", "{tokens = [{name = \"a\", sha256 = \"" + digest + "\", packages = [\"\"]}]}"}},
       "non-empty glob"},
      {{{"PELK_AUTH", "{tokens = [{name = \"a\", sha256 = \"" + digest + "\"}, {name = \"b\", sha256 = \"" +
                          digest + "\"}]}"}},
       "token b: name or digest given twice"},
      // Protected reading without a token would protect nothing.
      {{{"PELK_AUTH", "{read = true}"}}, "auth.read = true (from PELK_AUTH): reading needs a token, but auth.tokens"},
      {{{"PELK_AUTH", "{read = true, tokens = []}"}}, "auth.read = true (from PELK_AUTH): reading needs a token"},
  };
  for (const InvalidCase& c : cases) {
    std::vector<std::string> found = problems(c.environment);
    ASSERT_EQ(found.size(), 1u) << c.problem << ": " << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.problem));
  }
}

// Unless named, the hosts answered follow the listen address: loopback and wildcard addresses add
// the loopback names. A named list replaces the default whole.
TEST_F(SettingsTest, AllowedHostsFollowTheAddressUnlessNamed) {
  struct Case {
    Environment environment;
    std::vector<std::string> names;
    bool any = false;
  };
  const std::vector<Case> cases = {
      {{}, {"127.0.0.1", "localhost", "::1"}},
      {{{"PELK_ADDRESS", "127.0.0.2"}}, {"127.0.0.2", "localhost", "127.0.0.1", "::1"}},
      {{{"PELK_ADDRESS", "::1"}}, {"::1", "localhost", "127.0.0.1"}},
      {{{"PELK_ADDRESS", "0.0.0.0"}}, {"0.0.0.0", "localhost", "127.0.0.1", "::1"}},
      {{{"PELK_ADDRESS", "192.168.1.5"}}, {"192.168.1.5"}},
      {{{"PELK_ADDRESS", "FE80::1"}}, {"fe80::1"}},
      {{{"PELK_ADDRESS", "192.168.1.5"}, {"PELK_ALLOWED_HOSTS", R"(["Pkgs.Example.", "[::1]", "pkgs.example"])"}},
       {"pkgs.example", "::1"}},
      {{{"PELK_ALLOWED_HOSTS", R"(["*"])"}}, {}, true},
      {{{"PELK_ALLOWED_HOSTS", "*"}}, {}, true},
      {{{"PELK_ALLOWED_HOSTS", "pkgs.example"}}, {"pkgs.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    Settings settings = load_ok(c.environment);
    EXPECT_EQ(settings.allowed_hosts.names, c.names);
    EXPECT_EQ(settings.allowed_hosts.any, c.any);
  }
}

TEST_F(SettingsTest, AllowedHostsProblemsSayWhy) {
  const std::vector<InvalidCase> cases = {
      {{{"PELK_ALLOWED_HOSTS", "[]"}}, "allowed_hosts = [] (from PELK_ALLOWED_HOSTS): an empty list would refuse"},
      {{{"PELK_ALLOWED_HOSTS", "5"}}, "allowed_hosts = 5 (from PELK_ALLOWED_HOSTS): expected an array of host names"},
      {{{"PELK_ALLOWED_HOSTS", "[5]"}}, "expected an array of host names"},
      {{{"PELK_ALLOWED_HOSTS", R"(["pkgs.example:8000"])"}}, "pkgs.example:8000: write the name without a port"},
      {{{"PELK_ALLOWED_HOSTS", R"(["*.example"])"}}, "\"*\" stands alone"},
      {{{"PELK_ALLOWED_HOSTS", R"([""])"}}, "an empty host name"},
      {{{"PELK_ALLOWED_HOSTS", R"(["café.example"])"}}, "café.example: not a host name"},
      {{{"PELK_ALLOWED_HOSTS", R"(["a b"])"}}, "a b: not a host name"},
      {{{"PELK_ALLOWED_HOSTS", R"(["http://x"])"}}, "http://x: not a host name"},
  };
  for (const InvalidCase& c : cases) {
    std::vector<std::string> found = problems(c.environment);
    ASSERT_EQ(found.size(), 1u) << c.problem << ": " << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.problem));
  }
}

TEST_F(SettingsTest, AtomicExchangeIsTurnedOffByFileOrVariable) {
  write_file(dir_.path() / "pelk-server.toml", "[default]\natomic_exchange = false\n");
  EXPECT_FALSE(load_ok({}).atomic_exchange);
  Settings from_variable = load_ok({{"PELK_ATOMIC_EXCHANGE", "true"}});
  EXPECT_TRUE(from_variable.atomic_exchange);
  EXPECT_EQ(from_variable.source_of("atomic_exchange"), "PELK_ATOMIC_EXCHANGE");
  std::vector<std::string> found = problems({{"PELK_ATOMIC_EXCHANGE", "\"no\""}});
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  EXPECT_THAT(found[0], HasSubstr("atomic_exchange = \"no\" (from PELK_ATOMIC_EXCHANGE): expected true or false"));
}

TEST_F(SettingsTest, LoadsFromTheProcessEnvironment) {
  const char* previous = std::getenv("PELK_KEEP_ALIVE");
  std::optional<std::string> saved = previous ? std::optional<std::string>{previous} : std::nullopt;
  ::setenv("PELK_KEEP_ALIVE", "42", 1);
  auto settings = load_settings(dir_.path());
  if (saved) {
    ::setenv("PELK_KEEP_ALIVE", saved->c_str(), 1);
  } else {
    ::unsetenv("PELK_KEEP_ALIVE");
  }
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->keep_alive, 42u);
  EXPECT_EQ(settings->source_of("keep_alive"), "PELK_KEEP_ALIVE");
}

}  // namespace
}  // namespace pelk::web
