#include "server/local_topology.h"

#include "server/server_process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelk::test {
namespace fs = std::filesystem;

namespace {

bool port_is_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Four consecutive free ports below the kernel's ephemeral range, where client sockets do not
// take them meanwhile.
std::uint16_t free_port_block() {
  std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto base = static_cast<std::uint16_t>(pick(generator));
    bool free = true;
    for (std::uint16_t i = 0; i < 4 && free; ++i) free = port_is_free(static_cast<std::uint16_t>(base + i));
    if (free) return base;
  }
  throw std::runtime_error("no four consecutive free ports");
}

// The PIDs in the script's line "pelk-server processes A B C on ports ..., nginx D".
std::vector<pid_t> reported_pids(const std::string& output) {
  std::vector<pid_t> pids;
  auto at = output.find("pelk-server processes ");
  if (at == std::string::npos) return pids;
  std::istringstream line(output.substr(at, output.find('\n', at) - at));
  std::string word;
  while (line >> word) {
    if (word.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(word));
  }
  return pids;
}

}  // namespace

bool LocalTopology::nginx_available() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(path, X_OK) == 0) return true;
  }
  return false;
}

LocalTopology::LocalTopology(const fs::path& work_dir, const fs::path& data_dir,
                             const std::map<std::string, std::string>& env)
    : work_dir_(work_dir), base_port_(free_port_block()) {
  fs::create_directories(work_dir_);
  const std::string script = source_path("deploy/run-local.sh").string();
  const char* configured = std::getenv("PELK_SERVER_BINARY");
  const std::string binary = configured != nullptr && *configured != '\0' ? configured : PELK_DEFAULT_SERVER_BINARY;
  std::vector<std::string> arguments = {script,          "--binary", binary,         "--port",
                                        std::to_string(base_port_), "--data",  data_dir.string(),
                                        "--workdir",     work_dir_.string()};
  // Ours without settings variables, so that only `env` configures the servers; nginx must be
  // found where Debian puts it.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("PELK_") || text.starts_with("$DATA_DIR=")) continue;
    if (text.starts_with("PATH=")) continue;
    environment.emplace_back(text);
  }
  const char* path = std::getenv("PATH");
  environment.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const fs::path output_path = work_dir_ / "run-local.out";
  script_pid_ = ::fork();
  if (script_pid_ < 0) throw std::runtime_error("fork failed");
  if (script_pid_ == 0) {
    int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = output();
    started_ = reported_pids(text);
    if (text.find("Serving on http://127.0.0.1:") != std::string::npos) return;
    int status = 0;
    if (::waitpid(script_pid_, &status, WNOHANG) == script_pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      throw std::runtime_error("run-local.sh exited during start-up:\n" + output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  throw std::runtime_error("run-local.sh did not start serving:\n" + output());
}

LocalTopology::~LocalTopology() { stop(); }

std::array<std::uint16_t, 3> LocalTopology::backend_ports() const {
  return {static_cast<std::uint16_t>(base_port_ + 1), static_cast<std::uint16_t>(base_port_ + 2),
          static_cast<std::uint16_t>(base_port_ + 3)};
}

int LocalTopology::stop(std::chrono::seconds timeout) {
  if (exit_status_ >= 0 || script_pid_ <= 0) return exit_status_;
  ::kill(script_pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    if (::waitpid(script_pid_, &status, WNOHANG) == script_pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The script hangs: end it and what it started, each by its PID.
      ::kill(script_pid_, SIGKILL);
      for (pid_t pid : started_) ::kill(pid, SIGKILL);
      ::waitpid(script_pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

std::string LocalTopology::output() const { return read_file(work_dir_ / "run-local.out"); }

}  // namespace pelk::test
