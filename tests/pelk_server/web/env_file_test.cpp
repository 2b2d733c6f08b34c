#include "web/env_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace pelk::web {
namespace {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, removed with its contents.
using ScratchDir = pelk::test::TempDir;
using pelk::test::write_file;

// Unsets the named variables before and after a test.
class ScopedUnset {
 public:
  explicit ScopedUnset(std::vector<std::string> names) : names_(std::move(names)) { clear(); }
  ~ScopedUnset() { clear(); }

 private:
  void clear() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }
  std::vector<std::string> names_;
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

const EnvLookup kLookup = [](std::string_view name) -> std::optional<std::string> {
  static const std::map<std::string, std::string, std::less<>> known{{"a", "1"}, {"a_x", "AX"}};
  if (auto it = known.find(name); it != known.end()) return it->second;
  return std::nullopt;
};

struct LineCase {
  std::string line;
  std::optional<EnvEntry> entry;  // nullopt: blank or comment line
};

TEST(ParseEnvLine, AcceptedLines) {
  const std::vector<LineCase> cases = {
      {"", std::nullopt},
      {"    ", std::nullopt},
      {"\t  # a comment", std::nullopt},
      {"#k=v", std::nullopt},
      {"a=1", EnvEntry{"a", "1"}},
      {"   key = value", EnvEntry{"key", "value"}},
      {"k\t=\tv", EnvEntry{"k", "v"}},
      {"export NAME=v", EnvEntry{"NAME", "v"}},
      {"export \t NAME=v", EnvEntry{"NAME", "v"}},
      {"export=1", EnvEntry{"export", "1"}},
      {"export = 1", EnvEntry{"export", "1"}},
      {"exportNAME=1", EnvEntry{"exportNAME", "1"}},
      {"_a.b_9=x", EnvEntry{"_a.b_9", "x"}},
      {"k=", EnvEntry{"k", ""}},
      {"k=   ", EnvEntry{"k", ""}},
      {"k= # only a comment", EnvEntry{"k", ""}},
      {"k=#comment", EnvEntry{"k", ""}},
      {"k=x #comment", EnvEntry{"k", "x"}},
      {"k=x\t# comment", EnvEntry{"k", "x"}},
      {"k=x  \t", EnvEntry{"k", "x"}},
      {"k=x#y", EnvEntry{"k", "x#y"}},
      {"k='a b $a \\n \" #'", EnvEntry{"k", "a b $a \\n \" #"}},
      {"k=\"a b\"", EnvEntry{"k", "a b"}},
      {R"(k="q\"b\\s\'d\$e\ f\ng")", EnvEntry{"k", "q\"b\\s'd$e f\ng"}},
      {"k=a\\ b", EnvEntry{"k", "a b"}},
      {"k=a\\nb\\$a", EnvEntry{"k", "a\nb$a"}},
      {"k='x'\"y\"z", EnvEntry{"k", "xyz"}},
      {"k=\"x y\"  # c", EnvEntry{"k", "x y"}},
      {"k=\"\"", EnvEntry{"k", ""}},
      // Substitutions: a bare name is letters and digits only.
      {"b=$a", EnvEntry{"b", "1"}},
      {"b=$a_x", EnvEntry{"b", "1_x"}},
      {"b=${a_x}", EnvEntry{"b", "AX"}},
      {"b=\"<$a>\"", EnvEntry{"b", "<1>"}},
      {"b=\"${a}x\"", EnvEntry{"b", "1x"}},
      {"b='$a'", EnvEntry{"b", "$a"}},
      {"b=$missing.", EnvEntry{"b", "."}},
      {"b=${missing}", EnvEntry{"b", ""}},
      {"b=$", EnvEntry{"b", "$"}},
      {"b=5$-", EnvEntry{"b", "5$-"}},
      {"b=\"$\"", EnvEntry{"b", "$"}},
  };
  for (const LineCase& c : cases) {
    auto parsed = parse_env_line(c.line, kLookup);
    ASSERT_TRUE(parsed.has_value()) << "line: " << c.line << " failed at "
                                    << parsed.error().position << ": " << parsed.error().reason;
    EXPECT_EQ(*parsed, c.entry) << "line: " << c.line;
  }
}

TEST(ParseEnvLine, MalformedLinesReportTheCharacterPosition) {
  // clang-format off
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"k=x y", 5},          // unquoted space followed by more text
      {"k=\"a\" b", 7},
      {"k=\"abc", 3},        // unterminated double quote: at the quote
      {"k='abc", 3},
      {"k=\"a\\\"", 3},      // the escaped quote does not close
      {"k=${abc", 3},        // unterminated ${
      {"k=${a-b}", 6},
      {"k=\\q", 3},          // unknown escape, outside quotes
      {"k=\"\\t\"", 4},      // and inside double quotes
      {"k=x\\", 4},          // backslash at the end of the line
      {"$DATA_DIR=x", 1},
      {"1a=x", 1},
      {"k x=1", 3},
      {"k", 2},
      {"export NAME", 12},
      {"  =v", 3},
      {"k=\xc3\xa9 x", 5},  // positions count characters, not bytes
  };
  // clang-format on
  for (const auto& [line, position] : cases) {
    auto parsed = parse_env_line(line, kLookup);
    ASSERT_FALSE(parsed.has_value()) << "line: " << line;
    EXPECT_EQ(parsed.error().position, position) << "line: " << line;
    EXPECT_FALSE(parsed.error().reason.empty());
  }
}

TEST(LoadEnvFile, AppliesEntriesInOrderAndSubstitutesEarlierOnes) {
  ScopedUnset vars({"ENVFILE_T1_A", "ENVFILE_T1_B", "ENVFILE_T1_C", "ENVFILE_T1_D"});
  ScratchDir dir;
  write_file(dir.path() / ".env",
             "# settings\r\n"
             "ENVFILE_T1_A=1\r\n"
             "export ENVFILE_T1_B=${ENVFILE_T1_A}\n"
             "\n"
             "ENVFILE_T1_C=\"${ENVFILE_T1_B}-x\"\n"
             "ENVFILE_T1_D=last");  // no final line feed
  auto used = load_env_file(dir.path());
  ASSERT_TRUE(used.has_value()) << describe(used.error());
  EXPECT_EQ(*used, dir.path() / ".env");
  EXPECT_EQ(env("ENVFILE_T1_A"), "1");  // carriage return dropped
  EXPECT_EQ(env("ENVFILE_T1_B"), "1");
  EXPECT_EQ(env("ENVFILE_T1_C"), "1-x");
  EXPECT_EQ(env("ENVFILE_T1_D"), "last");
}

TEST(LoadEnvFile, InheritedVariableWinsAndIsSubstituted) {
  // A bare "$" name is letters and digits only, hence names without "_" here.
  ScopedUnset vars({"ENVFILET2A", "ENVFILET2B"});
  ::setenv("ENVFILET2A", "5", 1);
  ScratchDir dir;
  write_file(dir.path() / ".env", "ENVFILET2A=1\nENVFILET2B=$ENVFILET2A\n");
  ASSERT_TRUE(load_env_file(dir.path()).has_value());
  EXPECT_EQ(env("ENVFILET2A"), "5");
  EXPECT_EQ(env("ENVFILET2B"), "5");
}

TEST(LoadEnvFile, DirectoryNamedDotEnvIsPassedOver) {
  ScopedUnset vars({"ENVFILE_T3_FROM"});
  ScratchDir dir;
  write_file(dir.path() / ".env", "ENVFILE_T3_FROM=parent\n");
  fs::create_directories(dir.path() / "child" / ".env");
  fs::create_directories(dir.path() / "child" / "grandchild");
  auto used = load_env_file(dir.path() / "child" / "grandchild");
  ASSERT_TRUE(used.has_value()) << describe(used.error());
  EXPECT_EQ(*used, dir.path() / ".env");
  EXPECT_EQ(env("ENVFILE_T3_FROM"), "parent");
}

TEST(LoadEnvFile, EmptyFileIsEnough) {
  ScratchDir dir;
  write_file(dir.path() / ".env", "");
  EXPECT_TRUE(load_env_file(dir.path()).has_value());
}

TEST(LoadEnvFile, MalformedLineStopsLoadingAfterEarlierEntries) {
  ScopedUnset vars({"ENVFILE_T4_A", "ENVFILE_T4_B", "ENVFILE_T4_C"});
  ScratchDir dir;
  write_file(dir.path() / ".env", "ENVFILE_T4_A=1\nENVFILE_T4_B=x y\nENVFILE_T4_C=3\n");
  auto used = load_env_file(dir.path());
  ASSERT_FALSE(used.has_value());
  const EnvFileError& error = used.error();
  EXPECT_EQ(error.kind, EnvFileErrorKind::Malformed);
  EXPECT_EQ(error.line_number, 2u);
  EXPECT_EQ(error.position, 16u);
  EXPECT_EQ(error.line, "ENVFILE_T4_B=x y");
  EXPECT_EQ(error.path, dir.path() / ".env");
  EXPECT_EQ(env("ENVFILE_T4_A"), "1");
  EXPECT_EQ(env("ENVFILE_T4_B"), "<unset>");
  EXPECT_EQ(env("ENVFILE_T4_C"), "<unset>");

  std::string text = describe(error);
  EXPECT_NE(text.find("line 2"), std::string::npos) << text;
  EXPECT_NE(text.find("character 16"), std::string::npos) << text;
  EXPECT_NE(text.find("ENVFILE_T4_B=x y"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(LoadEnvFile, SubstitutionsStopAtTheLongestEnvironmentString) {
  // Each line quadruples the value before it: 8 bytes, then 32, ... 131072 on line 8 (the limit
  // itself is allowed), and the second substitution of line 9 would pass it.
  std::vector<std::string> names;
  std::string file = "ENVFILE_T9_0=xxxxxxxx\n";
  names.push_back("ENVFILE_T9_0");
  for (int i = 1; i <= 9; ++i) {
    std::string previous = "${ENVFILE_T9_" + std::to_string(i - 1) + "}";
    names.push_back("ENVFILE_T9_" + std::to_string(i));
    file += names.back() + "=" + previous + previous + previous + previous + "\n";
  }
  ScopedUnset vars(names);
  ScratchDir dir;
  write_file(dir.path() / ".env", file);
  auto used = load_env_file(dir.path());
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().kind, EnvFileErrorKind::Malformed);
  EXPECT_EQ(used.error().line_number, 9u);
  EXPECT_EQ(used.error().position, 29u);  // the second "$"
  EXPECT_EQ(env("ENVFILE_T9_7").size(), 131072u);
  EXPECT_EQ(env("ENVFILE_T9_8"), "<unset>");
}

TEST(LoadEnvFile, DataDirKeyIsMalformed) {
  ScratchDir dir;
  write_file(dir.path() / ".env", "$DATA_DIR=/srv\n");
  auto used = load_env_file(dir.path());
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().kind, EnvFileErrorKind::Malformed);
  EXPECT_EQ(used.error().position, 1u);
}

TEST(LoadEnvFile, NoFileUpToTheRootIsNotFound) {
  ScratchDir dir;
  for (fs::path p = dir.path();; p = p.parent_path()) {
    if (fs::exists(p / ".env")) GTEST_SKIP() << "a .env exists above the scratch directory: " << p;
    if (p == p.parent_path()) break;
  }
  auto used = load_env_file(dir.path());
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().kind, EnvFileErrorKind::NotFound);
  EXPECT_NE(describe(used.error()).find("not found"), std::string::npos);
}

TEST(LoadEnvFile, SymlinkLoopIsAnIoErrorNotPassedOver) {
  ScratchDir dir;
  fs::create_symlink(".env", dir.path() / ".env");
  auto used = load_env_file(dir.path());
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().kind, EnvFileErrorKind::Io);
  EXPECT_EQ(used.error().cause, std::errc::too_many_symbolic_link_levels);
}

TEST(LoadEnvFile, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not apply to root";
  ScratchDir dir;
  write_file(dir.path() / ".env", "A=1\n");
  fs::permissions(dir.path() / ".env", fs::perms::none);
  auto used = load_env_file(dir.path());
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().kind, EnvFileErrorKind::Io);
  EXPECT_EQ(used.error().cause, std::errc::permission_denied);
  EXPECT_NE(describe(used.error()).find(used.error().cause.message()), std::string::npos);
}

}  // namespace
}  // namespace pelk::web
