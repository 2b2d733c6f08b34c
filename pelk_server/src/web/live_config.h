#pragma once
// What a running server can take anew without a restart: the route table (with everything its
// handlers were built from: tokens, archive and page limits), the request-body limits and the
// request log's form. A reload (SIGHUP) builds a new one and swaps it in whole; every request
// takes the current one when it starts and keeps it to its end, so that it never sees half of
// an old configuration and half of a new one.

#include "web/access_log.h"
#include "web/router.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pelk::web {

struct LiveConfig {
  Router router;
  std::map<std::string, std::uint64_t, std::less<>> limits;  // request-body limits by name
  AccessLogFormat access_log = AccessLogFormat::off;
};

// Makes the next LiveConfig from the settings as they are now, or, when they cannot be used,
// logs why and gives nothing: the running configuration then stays. Runs on the blocking pool.
using Reloader = std::function<std::optional<LiveConfig>()>;

// The current LiveConfig, for any number of threads.
class LiveConfigSlot {
 public:
  explicit LiveConfigSlot(LiveConfig first) : current_(std::make_shared<const LiveConfig>(std::move(first))) {}

  std::shared_ptr<const LiveConfig> current() const { return current_.load(std::memory_order_acquire); }
  void replace(LiveConfig next) {
    current_.store(std::make_shared<const LiveConfig>(std::move(next)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const LiveConfig>> current_;
};

}  // namespace pelk::web
