#include "client/client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Starts the child with standard output and error in files of `output_dir`.
int spawn_client(const std::vector<std::string>& arguments, const ClientOptions& options, const fs::path& output_dir,
                 const fs::path& home) {
  std::vector<std::string> argv_text;
  if (options.under_terminal) {
    std::string command = shell_quoted(client_binary().string());
    for (const auto& argument : arguments) command += " " + shell_quoted(argument);
    argv_text = {"script", "-q", "-e", "-c", command, "/dev/null"};
  } else {
    argv_text = {client_binary().string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  }
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    if (text.starts_with("PELK_") || text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("HOME=")) continue;
    environment.emplace_back(text);
  }
  environment.push_back("HOME=" + home.string());
  for (const auto& [name, value] : options.env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (output_dir / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (output_dir / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(std::string("cannot start the client: ") + std::strerror(error));
  return pid;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits up to `timeout`; nullopt-like -2 when the child still runs.
int wait_for(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_code_of(status);
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

const TempDir& empty_home() {
  static const TempDir home;
  return home;
}

}  // namespace

fs::path client_binary() {
  const char* value = std::getenv("PELK_CLIENT_BINARY");
  return value != nullptr && *value != '\0' ? fs::path(value) : fs::path(PELK_DEFAULT_CLIENT_BINARY);
}

ClientResult run_client(const std::vector<std::string>& arguments, const ClientOptions& options) {
  RunningClient client(arguments, options);
  return client.wait(options.timeout);
}

RunningClient::RunningClient(const std::vector<std::string>& arguments, const ClientOptions& options)
    : pid_(spawn_client(arguments, options, output_dir_.path(), empty_home().path())) {}

RunningClient::~RunningClient() {
  if (pid_ > 0) kill_and_wait(SIGKILL);
}

bool RunningClient::running() {
  if (pid_ <= 0) return false;
  int code = wait_for(pid_, std::chrono::milliseconds(0));
  if (code == -2) return true;
  exit_code_ = code;
  pid_ = -1;
  return false;
}

int RunningClient::kill_and_wait(int signal_number) {
  if (pid_ > 0) {
    ::kill(pid_, signal_number);
    exit_code_ = wait_for(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }
  return exit_code_;
}

ClientResult RunningClient::wait(std::chrono::seconds timeout) {
  if (pid_ > 0) {
    int code = wait_for(pid_, timeout);
    if (code == -2) {
      kill_and_wait(SIGKILL);
      throw std::runtime_error("the client did not finish in time");
    }
    exit_code_ = code;
    pid_ = -1;
  }
  return {exit_code_, read_file(output_dir_.path() / "out"), read_file(output_dir_.path() / "err")};
}

int run_git(const std::filesystem::path& directory, const std::string& arguments) {
  const std::string command = "git -C '" + directory.string() + "' -c user.name=t -c user.email=t@example.invalid " +
                              arguments + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

}  // namespace pelk::test
