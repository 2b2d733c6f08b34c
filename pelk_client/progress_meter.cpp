#include "pelk_client/progress_meter.h"

#include <fmt/format.h>

#include <unistd.h>

namespace pelk::client {

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

ProgressMeter::ProgressMeter(std::string label, bool enabled, std::FILE* out)
    : label_(std::move(label)), enabled_(enabled), out_(out), start_(std::chrono::steady_clock::now()) {}

ProgressMeter::~ProgressMeter() {
  // A meter left mid-line (an error path) still ends its line, so the message after it starts clean.
  if (enabled_ && drawn_) std::fputc('\n', out_);
}

bool ProgressMeter::standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void ProgressMeter::update(std::uint64_t transferred, std::uint64_t done, std::uint64_t total) {
  transferred_ = transferred;
  done_ = done;
  total_ = total;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw();
}

void ProgressMeter::finish() {
  if (!enabled_) return;
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
  enabled_ = false;
}

void ProgressMeter::draw() {
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = label_ + "  " + format_bytes(transferred_);
  if (transferred_ > 0 && elapsed > 0) {
    line += "  " + format_bytes(static_cast<std::uint64_t>(static_cast<double>(transferred_) / elapsed)) + "/s";
  }
  if (total_ > 0) {
    std::uint64_t percent = std::min<std::uint64_t>(100, done_ * 100 / total_);
    line += fmt::format("  {}%", percent);
    if (done_ > 0 && done_ < total_ && elapsed > 0.2) {
      double left = elapsed * static_cast<double>(total_ - done_) / static_cast<double>(done_);
      line += "  " + format_duration(static_cast<std::uint64_t>(left + 0.5)) + " left";
    } else if (done_ >= total_) {
      line += "  " + format_duration(static_cast<std::uint64_t>(elapsed + 0.5));
    }
  }
  // Pads over what a longer earlier line left on the screen.
  std::size_t width = line.size();
  if (width < last_width_) line.append(last_width_ - width, ' ');
  last_width_ = width;
  std::fputc('\r', out_);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace pelk::client
