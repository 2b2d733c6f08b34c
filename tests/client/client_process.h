#pragma once
// Runs the real `pelk` binary as a child process, with its standard output and error captured,
// in an environment of the test's choosing: the caller's, less every PELK_ variable and
// XDG_CONFIG_HOME, with HOME pointing at an empty folder (no user config file), plus the given
// variables. The binary comes from $PELK_CLIENT_BINARY, by default the one this build made.

#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelk::test {

struct ClientOptions {
  std::map<std::string, std::string> env;  // added to the child's environment
  std::filesystem::path working_dir;       // empty: the test's own
  bool under_terminal = false;             // run inside a pseudo-terminal (util-linux `script`)
  std::chrono::seconds timeout{120};       // then the child is killed and the test fails
};

struct ClientResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;
  std::string err;     // under a terminal, standard error arrives mixed into `out`
};

std::filesystem::path client_binary();

// Runs `git ARGUMENTS` (one shell text) in the work tree `directory` with a fixed author, its
// output dropped; the exit status.
int run_git(const std::filesystem::path& directory, const std::string& arguments);

// Runs `pelk ARGS...` to its end.
ClientResult run_client(const std::vector<std::string>& arguments, const ClientOptions& options = {});

// A client left running, for tests that cut it short. The destructor kills it if it still runs.
class RunningClient {
 public:
  RunningClient(const std::vector<std::string>& arguments, const ClientOptions& options = {});
  ~RunningClient();
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  bool running();
  // Sends the signal and waits for the exit; the exit code as in ClientResult.
  int kill_and_wait(int signal_number);
  // Waits for the exit by itself (at most `timeout`); the result then.
  ClientResult wait(std::chrono::seconds timeout);

 private:
  TempDir output_dir_;
  int pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace pelk::test
