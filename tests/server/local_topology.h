#pragma once
// The production topology on this machine, started by deploy/run-local.sh: three pelk-server
// processes on one data directory behind nginx, all on 127.0.0.1. The test owns the script's
// process; stopping it stops everything the script started, and the processes the script named
// are ended by their PIDs if it does not.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelk::test {

class LocalTopology {
 public:
  // False when nginx is not installed (the test is then skipped).
  static bool nginx_available();

  // Starts the script on four free consecutive ports with `data_dir` as the shared data
  // directory and `work_dir` for its configuration and logs; `env` reaches every pelk-server
  // process (PELK_* settings). Waits until the script says it serves. Throws when it does not
  // within a minute, with the script's output.
  LocalTopology(const std::filesystem::path& work_dir, const std::filesystem::path& data_dir,
                const std::map<std::string, std::string>& env);
  ~LocalTopology();  // stop()
  LocalTopology(const LocalTopology&) = delete;
  LocalTopology& operator=(const LocalTopology&) = delete;

  std::uint16_t nginx_port() const { return base_port_; }
  std::array<std::uint16_t, 3> backend_ports() const;

  // SIGTERM to the script, which stops nginx and the servers; the script's exit status (128 +
  // signal when it had to be killed). Idempotent.
  int stop(std::chrono::seconds timeout = std::chrono::seconds(20));

  std::string output() const;  // what the script printed so far, both streams

 private:
  std::filesystem::path work_dir_;
  std::uint16_t base_port_ = 0;
  pid_t script_pid_ = -1;
  std::vector<pid_t> started_;  // the PIDs the script reported: three servers, then nginx
  int exit_status_ = -1;
};

}  // namespace pelk::test
