#include "web/cpu_quota.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

namespace pelk::web {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string content;
  std::getline(file, content, '\0');
  return content;
}

}  // namespace

unsigned default_worker_count() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (std::optional<unsigned> quota = cgroup_cpu_limit(); quota && *quota < cpus) cpus = *quota;
  return std::max(cpus, 1u);
}

std::optional<unsigned> cgroup_cpu_limit() {
  std::optional<std::string> membership = read_small_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::istringstream lines{*membership};
  std::string line;
  std::optional<std::string> relative;
  while (std::getline(lines, line)) {
    if (line.starts_with("0::")) relative = line.substr(3);
  }
  if (!relative) return std::nullopt;
  const fs::path root{"/sys/fs/cgroup"};
  fs::path group = (root / fs::path{*relative}.relative_path()).lexically_normal();
  std::optional<unsigned> limit;
  for (;;) {
    if (std::optional<std::string> content = read_small_file(group / "cpu.max")) {
      if (std::optional<unsigned> here = cpu_limit_from_cpu_max(*content)) {
        limit = limit ? std::min(*limit, *here) : *here;
      }
    }
    if (group == root || !group.has_relative_path() ||
        group.string().size() <= root.string().size()) {
      break;
    }
    group = group.parent_path();
  }
  return limit;
}

std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view content) {
  while (!content.empty() && (content.back() == '\n' || content.back() == ' '))
    content.remove_suffix(1);
  std::size_t space = content.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = content.substr(0, space);
  std::string_view period_text = content.substr(space + 1);
  std::uint64_t quota = 0, period = 0;
  auto parse = [](std::string_view text, std::uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
  };
  if (!parse(quota_text, quota) || !parse(period_text, period) || period == 0) return std::nullopt;
  std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

}  // namespace pelk::web
