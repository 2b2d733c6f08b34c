#pragma once
// The process's metrics, served in the Prometheus text format. Any module records into them
// through these functions (the web layer its requests and connections, the store its pushes and
// pulls); none needs to know who reads them. Recording is a few atomic operations on series
// that each thread finds once; while metrics are off (the `metrics` setting), every function
// returns at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelk::metrics {

// On by default; set once at start-up.
void set_enabled(bool enabled);
bool enabled();

// Everything recorded so far, in the Prometheus text exposition format (version 0.0.4).
std::string render();

// Requests, by the route that took them ("none" when no route matched).
void request_finished(std::string_view route, std::string_view method, unsigned status, double seconds,
                      std::uint64_t bytes_received, std::uint64_t bytes_sent);
void connection_opened();
void connection_closed();
void request_started();
void request_ended();

// Asked at each rendering: the blocking pool's jobs running and waiting.
struct PoolLoad {
  std::size_t busy = 0;
  std::size_t queued = 0;
};
void set_pool_probe(std::function<PoolLoad()> probe);

// Snapshots. `outcome` is a short word: "ok", "refused", "failed", "busy".
void push_finished(std::string_view outcome, double seconds);
void pull_finished(std::string_view outcome, double seconds);
void bytes_unpacked(std::uint64_t bytes);
void bytes_packed(std::uint64_t bytes);
void pull_cache_lookup(bool hit);
void lock_waited(double seconds);

// Versions: one stored by a push, with the bytes of its files that deduplication did not find
// stored already; `count` versions removed by retention.
void version_stored(std::uint64_t new_bytes);
void versions_removed(std::uint64_t count);

}  // namespace pelk::metrics
