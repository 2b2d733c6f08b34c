#pragma once
// Test support for the package store. The store reads "$DATA_DIR" once per process, so every test
// process gets one temporary data directory, set before the first use (test_data_dir()).
// LogCapture collects the lines the server's loggers write while it lives.

#include "support/temp_dir.h"
#include "pelk_common/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace pelk::test {

// The data directory of this test process; sets "$DATA_DIR" on first call.
inline const std::filesystem::path& test_data_dir() {
  static const TempDir directory;
  static const bool exported = [] {
    if (::setenv("$DATA_DIR", (directory.path() / "data").c_str(), 1) != 0) {
      throw std::runtime_error("setenv failed");
    }
    return true;
  }();
  static const std::filesystem::path data = directory.path() / "data";
  (void)exported;
  return data;
}

// Removes everything below the data directory (the directory itself too).
// The store fixes its data directory on first use: every test file that includes this header
// claims it before any test runs.
[[maybe_unused]] inline const std::filesystem::path& kTestDataDirClaimed = test_data_dir();

inline void reset_test_data_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(test_data_dir(), ignored);
}

// Captures log lines as "LEVEL|TARGET|MESSAGE\n" from both program targets at the normal level.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_, true)) {
    sink_->set_pattern("%l|%n|%v");
    set_log_level(LogLevel::normal);
    logger(LogTarget::server).sinks().push_back(sink_);
    logger(LogTarget::model).sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (auto target : {LogTarget::server, LogTarget::model}) {
      auto& sinks = logger(target).sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    set_log_level(LogLevel::critical);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return lines_.str(); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace pelk::test
