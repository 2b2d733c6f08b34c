#include "metrics/process_metrics.h"

#include "pelk_common/version.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace pelk::metrics {
namespace {

struct StatFields {
  double cpu_seconds = 0;
  double start_ticks = 0;  // since boot
};

// Fields 14, 15 (user and system time) and 22 (start time) of /proc/self/stat, in clock ticks.
// The command name (field 2) may hold spaces and parentheses: the fields are counted after the
// last ')'.
std::optional<StatFields> read_stat() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double user = 0, system = 0, start = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) user = std::stod(field);
    if (number == 15) system = std::stod(field);
    if (number == 22) {
      start = std::stod(field);
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      return StatFields{(user + system) / ticks, start / ticks};
    }
  }
  return std::nullopt;
}

std::optional<double> boot_time() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> resident_bytes() {
  std::ifstream file("/proc/self/statm");
  double size = 0, resident = 0;
  if (!(file >> size >> resident)) return std::nullopt;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the listing's own descriptor
}

void add(std::string& out, std::string_view name, std::string_view type, std::string_view help,
         std::optional<double> value, std::string_view labels = {}) {
  if (!value) return;
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}{} {}\n", name, help, name, type, name, labels, *value);
}

}  // namespace

std::string render_process_metrics() {
  std::string out;
  const std::optional<StatFields> stat = read_stat();
  const std::optional<double> booted = boot_time();
  add(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.",
      stat ? std::optional<double>(stat->cpu_seconds) : std::nullopt);
  add(out, "process_resident_memory_bytes", "gauge", "Resident memory, in bytes.", resident_bytes());
  add(out, "process_open_fds", "gauge", "Open file descriptors.", open_descriptors());
  rlimit limit{};
  add(out, "process_max_fds", "gauge", "The most file descriptors the process may open.",
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::optional<double>(static_cast<double>(limit.rlim_cur)) : std::nullopt);
  add(out, "process_start_time_seconds", "gauge", "Start time of the process, in seconds since the Unix epoch.",
      stat && booted ? std::optional<double>(*booted + stat->start_ticks) : std::nullopt);
  add(out, "pelk_build_info", "gauge", "The running build; the value is always 1.", 1.0,
      fmt::format("{{version=\"{}\"}}", version()));
  return out;
}

}  // namespace pelk::metrics
