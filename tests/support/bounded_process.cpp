#include "support/bounded_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace pelk::test {

BoundedRun run_bounded(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                       bool keep_stderr, std::chrono::milliseconds limit) {
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(out, 1);
    ::dup2(keep_stderr ? out : null_fd, 2);
    ::dup2(null_fd, 0);
    ::setpgid(0, 0);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that a kill right after the fork finds the group
  BoundedRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.timed_out = true;
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace pelk::test
