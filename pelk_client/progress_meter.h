#pragma once
// A one-line transfer meter on standard error, redrawn in place with "\r": bytes so far, the rate
// and, when the total is known, the time left; or, once the bytes are done but the work is not,
// what is still going on ("packing", "unpacking"). The line always fits the terminal's width
// (parts of least use are left out first), and it is erased when the command ends, so that only
// the command's own summary line remains. It draws only when enabled (standard error is a
// terminal and --quiet is not given) and at most about ten times a second.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pelk::client {

// "1.5 MiB": binary units with one decimal from KiB up.
std::string format_bytes(std::uint64_t bytes);
// "1:05" for 65 seconds, "1:01:05" past an hour.
std::string format_duration(std::uint64_t seconds);

class ProgressMeter {
 public:
  // `label` starts the line ("push hello", "pull hello"). `out` is where the line goes.
  ProgressMeter(std::string label, bool enabled, std::FILE* out = stderr);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // `done` of `total` (0: unknown) units of work, `transferred` bytes on the wire. The rate is of
  // the bytes on the wire; the time left comes from the share of `done` in `total`.
  void update(std::uint64_t transferred, std::uint64_t done, std::uint64_t total);
  // Shows `phase` instead of the rate and time left (empty: back to them), drawn at once.
  void set_phase(std::string phase);
  // Prints `line` (and a newline) on the meter's stream, in place of the meter's line, which
  // comes back at the next draw.
  void note(const std::string& line);
  // Erases the line; the meter draws nothing afterwards.
  void finish();

  // True when standard error is a terminal: the default for `enabled`.
  static bool standard_error_is_terminal();

 private:
  void draw();
  void erase();
  // The terminal's width: of standard error's terminal, else $COLUMNS, else 80.
  std::size_t columns() const;

  std::string label_;
  bool enabled_;
  std::FILE* out_;
  bool drawn_ = false;
  std::size_t last_width_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::uint64_t transferred_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::string phase_;
};

}  // namespace pelk::client
