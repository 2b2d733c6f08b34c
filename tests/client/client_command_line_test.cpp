// The basics of `pelk` as a command-line tool, with the real binary: --version, `pelk help`
// and `pelk help COMMAND`, and the bash completion script it prints, run in a real bash.

#include "client/client_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks run in two directions: what succeeds exits 0 and answers on stdout, while an unknown
// command is a usage error explained on stderr.
TEST(ClientCommandLine, VersionAndHelp) {
  ClientResult version = run_client({"--version"});
  EXPECT_EQ(version.exit_code, 0) << describe(version);
  EXPECT_THAT(version.out, StartsWith("pelk "));
  EXPECT_THAT(version.out, HasSubstr("libcurl"));

  ClientResult overview = run_client({"help"});
  EXPECT_EQ(overview.exit_code, 0) << describe(overview);
  for (const char* command : {"create", "push", "pull", "info", "list", "versions", "restore", "diff", "completion"}) {
    EXPECT_THAT(overview.out, HasSubstr(command));
  }
  EXPECT_THAT(overview.out, HasSubstr("Exit codes:"));

  ClientResult pull = run_client({"help", "pull"});
  EXPECT_EQ(pull.exit_code, 0) << describe(pull);
  EXPECT_THAT(pull.out, HasSubstr("--max-size"));
  EXPECT_THAT(pull.out, HasSubstr("--limit-rate"));
  EXPECT_THAT(pull.out, HasSubstr("NAME@ID"));
  // The match ends at NAME, so a command may list further arguments after it; for diff the text
  // looked for is "pelk diff [OPTIONS] NAME".
  for (const char* command : {"versions", "restore", "diff"}) {
    ClientResult help = run_client({"help", command});
    EXPECT_EQ(help.exit_code, 0) << describe(help);
    EXPECT_THAT(help.out, HasSubstr(std::string("pelk ") + command + " [OPTIONS] NAME")) << help.out;
  }

  ClientResult unknown = run_client({"help", "frobnicate"});
  EXPECT_EQ(unknown.exit_code, kUsage) << describe(unknown);
  EXPECT_THAT(unknown.err, HasSubstr("no command frobnicate"));

  ClientResult bad_shell = run_client({"completion", "fish"});
  EXPECT_EQ(bad_shell.exit_code, kUsage) << describe(bad_shell);
}

// The words bash offers after the given command line (the last word being completed).
std::string completions(const fs::path& script, const std::vector<std::string>& words) {
  // Bash normally fills COMP_WORDS itself before it calls a completion function; here it is set by
  // hand. Words go between single quotes, so none of them may contain one.
  std::string line = "source '" + script.string() + "'; COMP_WORDS=(";
  for (const auto& word : words) line += "'" + word + "' ";
  // COMP_CWORD is the index of the word being completed: {"pelk", "p"} gives 1. An empty list
  // would make the subtraction wrap around.
  line += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
          "; _pelk_complete; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '";
  // The quoted heredoc delimiter keeps the shell that popen starts from expanding ${COMPREPLY[@]};
  // the inner bash gets the line unchanged as one argument.
  std::string command = "bash --norc --noprofile -c \"$(cat <<'PELK_EOF'\n" + line + "\nPELK_EOF\n)\"";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // No expected completion equals this text, so a failed popen shows up as a mismatch.
  if (pipe == nullptr) return "<no bash>";
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

TEST(ClientCommandLine, BashCompletionCompletesCommandsOptionsAndValues) {
  TempDir work;
  ClientResult printed = run_client({"completion", "bash"});
  ASSERT_EQ(printed.exit_code, 0) << describe(printed);
  write_file(work.path() / "pelk.bash", printed.out);
  fs::create_directory(work.path() / "some-dir");
  const fs::path script = work.path() / "pelk.bash";

  // Sorting makes the order independent of the script, and tr turns each newline into a space,
  // hence the trailing space in every expected value.
  EXPECT_EQ(completions(script, {"pelk", "p"}), "pull push ");
  EXPECT_EQ(completions(script, {"pelk", "re"}), "restore ");
  EXPECT_EQ(completions(script, {"pelk", "d"}), "diff ");
  EXPECT_EQ(completions(script, {"pelk", "pull", "--ver"}), "--version ");
  // The value of --url must be skipped when looking for the command, otherwise "x" would be taken
  // for it and "li" would not complete.
  EXPECT_EQ(completions(script, {"pelk", "--url", "x", "li"}), "list ");
  EXPECT_EQ(completions(script, {"pelk", "pull", "--max"}), "--max-size ");
  EXPECT_EQ(completions(script, {"pelk", "push", "--follow"}), "--follow-links ");
  EXPECT_EQ(completions(script, {"pelk", "completion", ""}), "bash zsh ");
  EXPECT_EQ(completions(script, {"pelk", "help", "in"}), "info ");
  // Only the directory made above matches the prefix, and it is offered with its full path.
  EXPECT_EQ(completions(script, {"pelk", "push", work.path().string() + "/some-"}),
            work.path().string() + "/some-dir ");

  ClientResult zsh = run_client({"completion", "zsh"});
  EXPECT_EQ(zsh.exit_code, 0) << describe(zsh);
  EXPECT_THAT(zsh.out, HasSubstr("bashcompinit"));
  EXPECT_THAT(zsh.out, HasSubstr("complete -o filenames -F _pelk_complete pelk"));
}

}  // namespace
}  // namespace pelk::test
