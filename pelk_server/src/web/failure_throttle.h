#pragma once
// Makes repeated failed logins cost the client rather than the server: after a few refused
// credentials from one source within a minute, every further refusal waits before it is sent,
// longer with each failure up to a cap. The wait is a timer on the client's own connection, so it
// holds no thread. Memory is bounded: at most kMaxSources sources are remembered; when the table
// is full, the sources whose windows began earliest are forgotten first.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelk::web {

class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxSources = 16384;
  static constexpr unsigned kFreeFailures = 5;  // failures per window answered at once
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::milliseconds kFirstDelay{250};  // doubles per failure after that
  static constexpr std::chrono::milliseconds kMaxDelay{2000};

  // Records a failure from `source` and returns how long its answer should wait (zero for the
  // first kFreeFailures in a window). IPv6 sources count per /64 network, since one host
  // usually holds a whole one. Thread-safe.
  std::chrono::milliseconds record_failure(const boost::asio::ip::address& source, Clock::time_point now = Clock::now());

  std::size_t remembered_sources() const;

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point window_start;
  };

  void make_room(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pelk::web
