#include "metrics/server_metrics.h"

#include "metrics/process_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace pelk::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// Seconds, from a fast API answer to a long push.
const Histogram::BucketBoundaries kRequestBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25,   0.5,   1,      2.5,   5,    10,   30,    60};
const Histogram::BucketBoundaries kSnapshotBuckets{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
const Histogram::BucketBoundaries kWaitBuckets{0.001, 0.01, 0.1, 0.5, 1, 5, 10, 30};

struct Metrics {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  prometheus::Family<Counter>& requests =
      BuildCounter().Name("pelk_http_requests_total").Help("Requests answered, by route, method and status").Register(*registry);
  prometheus::Family<Histogram>& request_seconds = BuildHistogram()
                                                       .Name("pelk_http_request_duration_seconds")
                                                       .Help("Time from a request's header to the end of its answer")
                                                       .Register(*registry);
  Counter& bytes_received = BuildCounter()
                                .Name("pelk_http_received_bytes_total")
                                .Help("Request bytes received (headers and bodies)")
                                .Register(*registry)
                                .Add({});
  Counter& bytes_sent =
      BuildCounter().Name("pelk_http_sent_bytes_total").Help("Answer body bytes sent").Register(*registry).Add({});
  Gauge& connections =
      BuildGauge().Name("pelk_http_open_connections").Help("Connections open now").Register(*registry).Add({});
  Gauge& in_flight =
      BuildGauge().Name("pelk_http_requests_in_flight").Help("Requests being answered now").Register(*registry).Add({});
  prometheus::Family<Gauge>& pool = BuildGauge()
                                        .Name("pelk_blocking_pool_jobs")
                                        .Help("Jobs of the blocking pool, running or queued")
                                        .Register(*registry);
  Gauge& pool_busy = pool.Add({{"state", "running"}});
  Gauge& pool_queued = pool.Add({{"state", "queued"}});

  prometheus::Family<Counter>& pushes =
      BuildCounter().Name("pelk_pushes_total").Help("Pushes, by outcome").Register(*registry);
  prometheus::Family<Histogram>& push_seconds =
      BuildHistogram().Name("pelk_push_duration_seconds").Help("Time a push took, by outcome").Register(*registry);
  prometheus::Family<Counter>& pulls =
      BuildCounter().Name("pelk_pulls_total").Help("Pulls, by outcome").Register(*registry);
  prometheus::Family<Histogram>& pull_seconds = BuildHistogram()
                                                    .Name("pelk_pull_duration_seconds")
                                                    .Help("Time a pull took to plan and send, by outcome")
                                                    .Register(*registry);
  Counter& unpacked = BuildCounter()
                          .Name("pelk_unpacked_bytes_total")
                          .Help("Bytes written to disk unpacking pushed archives")
                          .Register(*registry)
                          .Add({});
  Counter& packed = BuildCounter()
                        .Name("pelk_packed_bytes_total")
                        .Help("Archive bytes produced packing pulled snapshots")
                        .Register(*registry)
                        .Add({});
  prometheus::Family<Counter>& cache =
      BuildCounter().Name("pelk_pull_cache_lookups_total").Help("Pull cache lookups, by result").Register(*registry);
  Counter& cache_hits = cache.Add({{"result", "hit"}});
  Counter& cache_misses = cache.Add({{"result", "miss"}});
  Histogram& lock_waits = BuildHistogram()
                              .Name("pelk_package_lock_wait_seconds")
                              .Help("Time spent waiting for a busy package's lock")
                              .Register(*registry)
                              .Add({}, kWaitBuckets);

  Counter& versions_stored = BuildCounter()
                                 .Name("pelk_versions_stored_total")
                                 .Help("Versions stored by pushes")
                                 .Register(*registry)
                                 .Add({});
  Counter& version_bytes = BuildCounter()
                               .Name("pelk_version_stored_bytes_total")
                               .Help("File bytes stored for new versions after deduplication")
                               .Register(*registry)
                               .Add({});
  Counter& version_removals = BuildCounter()
                                  .Name("pelk_version_removals_total")
                                  .Help("Versions removed by retention")
                                  .Register(*registry)
                                  .Add({});

  std::mutex probe_mutex;
  std::function<PoolLoad()> pool_probe;
};

std::atomic<bool> metrics_enabled{true};

Metrics& instance() {
  static Metrics metrics;
  return metrics;
}

// The series of one route, method and status, found once per thread: a request then costs a
// map lookup without locks plus the atomic updates.
struct RequestSeries {
  Counter* requests;
  Histogram* seconds;
};

RequestSeries& request_series(std::string_view route, std::string_view method, unsigned status) {
  thread_local std::map<std::tuple<std::string, std::string, unsigned>, RequestSeries, std::less<>> known;
  auto key = std::make_tuple(std::string{route}, std::string{method}, status);
  if (auto found = known.find(key); found != known.end()) return found->second;
  Metrics& m = instance();
  RequestSeries series{
      &m.requests.Add({{"route", std::string{route}}, {"method", std::string{method}}, {"status", std::to_string(status)}}),
      &m.request_seconds.Add({{"route", std::string{route}}}, kRequestBuckets)};
  return known.emplace(std::move(key), series).first->second;
}

}  // namespace

void set_enabled(bool enabled) { metrics_enabled = enabled; }
bool enabled() { return metrics_enabled.load(std::memory_order_relaxed); }

std::string render() {
  Metrics& m = instance();
  {
    std::lock_guard lock(m.probe_mutex);
    if (m.pool_probe) {
      PoolLoad load = m.pool_probe();
      m.pool_busy.Set(static_cast<double>(load.busy));
      m.pool_queued.Set(static_cast<double>(load.queued));
    }
  }
  return prometheus::TextSerializer{}.Serialize(m.registry->Collect()) + render_process_metrics();
}

void request_finished(std::string_view route, std::string_view method, unsigned status, double seconds,
                      std::uint64_t bytes_received, std::uint64_t bytes_sent) {
  if (!enabled()) return;
  RequestSeries& series = request_series(route, method, status);
  series.requests->Increment();
  series.seconds->Observe(seconds);
  Metrics& m = instance();
  m.bytes_received.Increment(static_cast<double>(bytes_received));
  m.bytes_sent.Increment(static_cast<double>(bytes_sent));
}

void connection_opened() {
  if (enabled()) instance().connections.Increment();
}
void connection_closed() {
  if (enabled()) instance().connections.Decrement();
}
void request_started() {
  if (enabled()) instance().in_flight.Increment();
}
void request_ended() {
  if (enabled()) instance().in_flight.Decrement();
}

void set_pool_probe(std::function<PoolLoad()> probe) {
  Metrics& m = instance();
  std::lock_guard lock(m.probe_mutex);
  m.pool_probe = std::move(probe);
}

void push_finished(std::string_view outcome, double seconds) {
  if (!enabled()) return;
  Metrics& m = instance();
  m.pushes.Add({{"outcome", std::string{outcome}}}).Increment();
  m.push_seconds.Add({{"outcome", std::string{outcome}}}, kSnapshotBuckets).Observe(seconds);
}

void pull_finished(std::string_view outcome, double seconds) {
  if (!enabled()) return;
  Metrics& m = instance();
  m.pulls.Add({{"outcome", std::string{outcome}}}).Increment();
  m.pull_seconds.Add({{"outcome", std::string{outcome}}}, kSnapshotBuckets).Observe(seconds);
}

void bytes_unpacked(std::uint64_t bytes) {
  if (enabled()) instance().unpacked.Increment(static_cast<double>(bytes));
}
void bytes_packed(std::uint64_t bytes) {
  if (enabled()) instance().packed.Increment(static_cast<double>(bytes));
}
void pull_cache_lookup(bool hit) {
  if (enabled()) (hit ? instance().cache_hits : instance().cache_misses).Increment();
}
void lock_waited(double seconds) {
  if (enabled()) instance().lock_waits.Observe(seconds);
}
void version_stored(std::uint64_t new_bytes) {
  if (!enabled()) return;
  instance().versions_stored.Increment();
  instance().version_bytes.Increment(static_cast<double>(new_bytes));
}
void versions_removed(std::uint64_t count) {
  if (enabled() && count > 0) instance().version_removals.Increment(static_cast<double>(count));
}

}  // namespace pelk::metrics
