#pragma once
// The upload rate floor: once its grace period has passed, a request body must have arrived at
// an average of at least `bytes_per_second` since its first read, or it is cut off (408). A
// per-read timeout alone lets a client that sends a byte now and then hold its connection, and
// an upload's disk space, for ever.

#include <chrono>
#include <cstdint>

namespace pelk::web {

struct UploadRateFloor {
  std::uint64_t bytes_per_second = 1024;  // 0: no floor
  std::chrono::seconds grace{10};         // no body is too slow before this much time has passed
};

// The pace of one body against the floor, from `start` on.
class UploadPace {
 public:
  using Clock = std::chrono::steady_clock;

  UploadPace(UploadRateFloor floor, Clock::time_point start) : floor_(floor), start_(start) {}

  void add(std::uint64_t bytes) { received_ += bytes; }
  std::uint64_t received() const { return received_; }

  // When the average falls below the floor unless more bytes arrive first; Clock::time_point::max()
  // when there is no floor.
  Clock::time_point deadline() const;
  bool too_slow(Clock::time_point now) const { return now > deadline(); }

 private:
  UploadRateFloor floor_;
  Clock::time_point start_;
  std::uint64_t received_ = 0;
};

}  // namespace pelk::web
