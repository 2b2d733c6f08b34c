#pragma once
// How many CPUs this process may keep busy: the CPUs of its affinity set, capped by the tightest
// cgroup v2 "cpu.max" quota on the path from its cgroup to the root. Probing never fails: a file
// that is absent or unreadable sets no cap.

#include <optional>
#include <string_view>

namespace pelk::web {

// CPUs in this process's affinity set, capped by a cgroup v2 cpu.max quota; at least 1.
unsigned default_worker_count();

// The tightest cpu.max limit from this process's cgroup (read from /proc/self/cgroup) up to
// /sys/fs/cgroup; nullopt when no level sets one.
std::optional<unsigned> cgroup_cpu_limit();

// The CPU limit of a cgroup v2 "cpu.max" file's content ("max 100000" -> nullopt,
// "150000 100000" -> 2): the quota divided by the period, rounded up, at least 1.
std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view content);

}  // namespace pelk::web
