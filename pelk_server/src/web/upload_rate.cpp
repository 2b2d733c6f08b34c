#include "web/upload_rate.h"

#include <algorithm>

namespace pelk::web {

UploadPace::Clock::time_point UploadPace::deadline() const {
  if (floor_.bytes_per_second == 0) return Clock::time_point::max();
  // `received_` bytes are enough until received_ / rate seconds after the start; a deadline more
  // than a few years away is as good as none, and kept there so that the sum cannot overflow.
  constexpr double kFarAway = 1e8;  // seconds
  const double earned = std::min(static_cast<double>(received_) / static_cast<double>(floor_.bytes_per_second),
                                 kFarAway);
  const auto allowed = std::max<Clock::duration>(
      floor_.grace, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(earned)));
  return start_ + allowed;
}

}  // namespace pelk::web
