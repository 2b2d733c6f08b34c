#include "pelk_client/git_tree.h"

#include "archive/parallel_gzip.h"
#include "pelk_common/files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace pelk::client {
namespace {

// The tree of HEAD at the directory git runs in ("./" makes the path relative to it).
constexpr const char* kHeadTreeHere = "HEAD:./";

// A child process with its standard output (and, when asked, its standard error) on pipes.
class GitProcess {
 public:
  static std::expected<GitProcess, std::error_code> start(const std::string& directory,
                                                          const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_code());
    if (::pipe2(err, O_CLOEXEC) != 0) {
      std::error_code error = errno_code();
      ::close(out[0]);
      ::close(out[1]);
      return std::unexpected(error);
    }
    GitProcess process;
    process.output_ = FileDescriptor(out[0]);
    process.errors_ = FileDescriptor(err[0]);
    FileDescriptor out_write(out[1]);
    FileDescriptor err_write(err[1]);

    std::vector<std::string> argv_text = {"git", "-C", directory};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_text) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    int spawned = ::posix_spawnp(&process.pid_, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(errno_code(spawned));
    return process;
  }

  GitProcess() = default;
  GitProcess(GitProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)), errors_(std::move(other.errors_)) {}
  GitProcess& operator=(GitProcess&&) = delete;
  ~GitProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)wait();
    }
  }

  int output() const { return output_.get(); }

  // Git's standard error, read once its output has been read to the end (git writes little there).
  std::string error_text() {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
      ssize_t got = ::read(errors_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (text.size() < 64 * 1024) text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // Waits for the exit; the status as waitpid gives it, or -1.
  int wait() {
    int status = -1;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FileDescriptor output_;
  FileDescriptor errors_;
};

}  // namespace

std::expected<std::string, std::string> run_git(const std::string& directory,
                                                const std::vector<std::string>& arguments) {
  auto process = GitProcess::start(directory, arguments);
  if (!process) return std::unexpected("cannot run git: " + process.error().message());
  std::string output;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t got = ::read(process->output(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  std::string errors = process->error_text();
  int status = process->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(errors.empty() ? std::string("git failed") : errors);
  }
  return output;
}

std::expected<void, ClientError> check_git_tree(const std::string& directory) {
  auto inside = run_git(directory, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || !inside->starts_with("true")) {
    return std::unexpected(ClientError::local_file(directory + " is not in a git work tree" +
                                                   (inside ? std::string() : ": " + inside.error())));
  }
  if (!run_git(directory, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"})) {
    return std::unexpected(ClientError::local_file("the git work tree at " + directory + " has no commit yet"));
  }
  if (!run_git(directory, {"cat-file", "-e", std::string(kHeadTreeHere) + "Pelk.toml"})) {
    return std::unexpected(
        ClientError::local_file("the last commit has no Pelk.toml in " + directory + " (commit it first)"));
  }
  return {};
}

std::error_code pack_git_tree(const std::string& directory, const PackSink& sink, const std::atomic<bool>* stop) {
  auto process = GitProcess::start(directory, {"archive", "--format=tar", kHeadTreeHere});
  if (!process) return process.error();
  std::error_code failure;
  {
    ParallelGzipWriter gzip(sink, 0, stop);
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      ssize_t got = ::read(process->output(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = errno_code();
        break;
      }
      if (got == 0) break;
      if (auto error = gzip.append(buffer.data(), static_cast<std::size_t>(got))) {
        failure = error;
        break;
      }
    }
    if (failure) return failure;  // the process is ended as it goes
    int status = process->wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return errno_code(ECHILD);
    failure = gzip.finish();
  }
  return failure;
}

}  // namespace pelk::client
