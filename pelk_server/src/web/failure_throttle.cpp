#include "web/failure_throttle.h"

#include <algorithm>
#include <vector>

namespace pelk::web {
namespace {

// The key a source is counted under: its IPv4 address, or the /64 network of its IPv6 address.
std::string source_key(const boost::asio::ip::address& source) {
  if (source.is_v6() && !source.to_v6().is_v4_mapped()) {
    auto bytes = source.to_v6().to_bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), 8);
  }
  auto bytes = source.is_v6() ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, source.to_v6()).to_bytes()
                              : source.to_v4().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::chrono::milliseconds FailureThrottle::record_failure(const boost::asio::ip::address& source,
                                                          Clock::time_point now) {
  std::string key = source_key(source);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxSources) make_room(now);
    found = entries_.emplace(std::move(key), Entry{0, now}).first;
  }
  Entry& entry = found->second;
  if (now - entry.window_start >= kWindow) entry = Entry{0, now};
  ++entry.failures;
  if (entry.failures <= kFreeFailures) return std::chrono::milliseconds::zero();
  unsigned doublings = std::min(entry.failures - kFreeFailures - 1, 16u);
  return std::min(kFirstDelay * (1u << doublings), kMaxDelay);
}

std::size_t FailureThrottle::remembered_sources() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Drops the sources whose window has ended; if that frees too little, the quarter whose windows
// began earliest, so that a flood of new sources costs a sort now and then, not a scan each.
void FailureThrottle::make_room(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.window_start >= kWindow; });
  if (entries_.size() < kMaxSources) return;
  std::vector<Clock::time_point> starts;
  starts.reserve(entries_.size());
  for (const auto& item : entries_) starts.push_back(item.second.window_start);
  auto quarter = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 4);
  std::nth_element(starts.begin(), quarter, starts.end());
  Clock::time_point cutoff = *quarter;
  std::erase_if(entries_, [&](const auto& item) { return item.second.window_start <= cutoff; });
}

}  // namespace pelk::web
