#pragma once
// Shared by the fuzz targets, each of which includes it once: a failed property aborts with a
// message (libFuzzer then saves the input as a crash), the log is kept at full detail but sent
// nowhere, and a per-process scratch directory under $TMPDIR is made once and removed at exit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "pelk_common/log.h"

namespace pelk::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property violated: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}


// A fresh directory "$TMPDIR/pelk-fuzz-XXXXXX" for this process, removed at normal exit.
inline const std::filesystem::path& scratch_dir() {
  struct Scratch {
    std::filesystem::path path;
    Scratch() {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelk-fuzz-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace pelk::fuzz

// Each target is one file that includes this header, so this is the one definition in its program.
// Every log line is still formatted (escape_controls runs on the input), but standard output goes
// to /dev/null: libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelk::init_logging(pelk::LogLevel::debug);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}
