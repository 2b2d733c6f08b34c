#pragma once
// A program run to its end within a time limit, for tests that drive outside tools (Chromium,
// Node.js). It runs in a process group of its own, so that on timeout the helpers it started
// (a browser's renderers) are ended with it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pelk::test {

struct BoundedRun {
  int exit_status = -1;    // the exit code, 128 + the signal when killed, -1 when timed out
  bool timed_out = false;  // the limit passed and the group was killed
};

// Runs `argv` (argv[0] the program's path) with standard input from /dev/null and standard output
// to `output_file`; standard error goes there too when `keep_stderr`, else to /dev/null. Throws
// when the process cannot be started.
BoundedRun run_bounded(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                       bool keep_stderr, std::chrono::milliseconds limit);

}  // namespace pelk::test
