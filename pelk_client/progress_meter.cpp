#include "pelk_client/progress_meter.h"

#include <fmt/format.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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
  // A meter left on the screen (an error path) gives its line to the message that follows.
  if (enabled_ && drawn_) erase();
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

void ProgressMeter::set_phase(std::string phase) {
  phase_ = std::move(phase);
  if (!enabled_) return;
  last_draw_ = std::chrono::steady_clock::now();
  draw();
}

void ProgressMeter::note(const std::string& line) {
  if (enabled_ && drawn_) erase();
  std::fputs((line + "\n").c_str(), out_);
  std::fflush(out_);
}

void ProgressMeter::finish() {
  if (!enabled_) return;
  if (drawn_) erase();
  enabled_ = false;
}

void ProgressMeter::erase() {
  std::string blank = "\r" + std::string(last_width_, ' ') + "\r";
  std::fputs(blank.c_str(), out_);
  std::fflush(out_);
  last_width_ = 0;
}

std::size_t ProgressMeter::columns() const {
  struct winsize size {};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* text = std::getenv("COLUMNS")) {
    long value = std::strtol(text, nullptr, 10);
    if (value > 0 && value < 10000) return static_cast<std::size_t>(value);
  }
  return 80;
}

void ProgressMeter::draw() {
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The parts, most useful first: each goes in only while the line still fits.
  std::vector<std::string> parts = {format_bytes(transferred_)};
  if (total_ > 0) parts.push_back(fmt::format("{}%", std::min<std::uint64_t>(100, done_ * 100 / total_)));
  if (!phase_.empty()) parts.push_back(phase_);
  if (phase_.empty()) {
    if (total_ > 0 && done_ > 0 && done_ < total_ && elapsed > 0.2) {
      double left = elapsed * static_cast<double>(total_ - done_) / static_cast<double>(done_);
      parts.push_back(format_duration(static_cast<std::uint64_t>(left + 0.5)) + " left");
    } else if (total_ > 0 && done_ >= total_) {
      parts.push_back(format_duration(static_cast<std::uint64_t>(elapsed + 0.5)));
    }
    if (transferred_ > 0 && elapsed > 0) {
      parts.push_back(format_bytes(static_cast<std::uint64_t>(static_cast<double>(transferred_) / elapsed)) + "/s");
    }
  }
  // One column less than the terminal's: a line that fills the last column wraps on some terminals.
  const std::size_t room = std::max<std::size_t>(columns(), 2) - 1;
  // A long label gives way to the bytes and the phase, down to a few characters of its own.
  std::size_t essential = 2 + parts.front().size() + (phase_.empty() ? 0 : 2 + phase_.size());
  std::size_t label_room = room > essential + 8 ? room - essential : std::min<std::size_t>(room, 8);
  std::string line = label_;
  if (line.size() > label_room) line = line.substr(0, label_room > 3 ? label_room - 3 : label_room) + "...";
  if (line.size() > room) line.resize(room);
  for (const auto& part : parts) {
    if (line.size() + 2 + part.size() > room) continue;
    line += "  " + part;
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
