#include "web/server.h"

#include "metrics/server_metrics.h"
#include "pelk_common/log.h"
#include "web/as_tuple.h"
#include "web/blocking_pool.h"
#include "web/service_notify.h"
#include "web/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace pelk::web {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// While a connection closes to make room, the acceptor looks again this often.
constexpr auto kEvictionPollInterval = std::chrono::milliseconds(1);
// At the cap, a request that has made no progress for this long may lose its connection.
constexpr auto kStalledAfter = std::chrono::seconds(1);
// An answer whose client has taken nothing for this long gives way too: a few seconds, since a
// client that reads sometimes pauses (a full disk, a proxy's buffer), while one that stopped
// reading would otherwise hold its slot for the whole write timeout.
constexpr auto kWriterStalledAfter = std::chrono::seconds(3);

// Idle connections each hold a descriptor: lift the soft limit to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kAsTuple);
}

}  // namespace

struct Server::State {
  // Declared before the io contexts: sessions left suspended at shutdown are destroyed with
  // their context and still reach these from their destructors.
  ServerOptions options;
  LiveConfigSlot live;
  const TemplateStore* templates;
  BlockingPool pool{options.max_blocking};
  ConnectionTracker tracker;
  FailureThrottle throttle;
  UploadSlots uploads{options.max_uploads};
  StyledErrors styled_errors{templates, options.styled_error_prefixes, options.ident};
  SessionContext session_context{live, templates, options, pool, tracker, throttle, uploads, &styled_errors};
  // One single-threaded io context per network thread: a connection lives on one of them for
  // its whole life, so its handlers never run concurrently and need no strand.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_context = 0;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  // SIGHUP, SIGUSR1 and SIGUSR2, unless they are shutdown signals: operators send them to
  // running servers, and their default action would end the process without its drain.
  asio::signal_set operator_signals;
  bool reloading = false;
  bool shutting_down = false;
  int exit_status = 0;

  State(ServerOptions opts, Router r, const TemplateStore* t)
      : options(std::move(opts)),
        live(LiveConfig{std::move(r), options.limits, options.access_log}),
        templates(t),
        contexts(make_contexts(options.workers)),
        acceptor(*contexts.front()),
        signals(*contexts.front()),
        operator_signals(*contexts.front()) {
    for (auto& context : contexts) keep_running.push_back(asio::make_work_guard(*context));
  }

  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (unsigned i = 0; i < std::max(count, 1u); ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }

  asio::io_context& pick_context() {
    asio::io_context& picked = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    return picked;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::io_context& home = pick_context();
      auto [ec, socket] = co_await acceptor.async_accept(home, kAsTuple);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: back off instead of spinning.
        logger().warn("Accepting a connection failed: {}.", ec.message());
        flush_log();
        co_await sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // At the cap this client waits (the rest in the backlog) until a connection that does nothing
      // with its slot has been closed for it, or one closes by itself; one from an address that
      // holds its share of the cap is closed instead when nothing gives way, so that it does not
      // keep others waiting behind it.
      bool refused = false;
      if (tracker.size() >= options.max_connections) {
        boost::system::error_code peer_error;
        const auto endpoint = socket.remote_endpoint(peer_error);
        const ConnectionTracker::Peer peer =
            peer_error ? ConnectionTracker::Peer{{}, false} : share_peer(endpoint.address(), options.trusted_proxies);
        const ConnectionTracker::RoomRules rules{options.max_connections, kStalledAfter, kWriterStalledAfter,
                                                 options.max_connections_per_address};
        while (tracker.size() >= options.max_connections && acceptor.is_open()) {
          const ConnectionTracker::Room room = tracker.make_room_for(peer, rules);
          if (room == ConnectionTracker::Room::refused) {
            refused = true;
            break;
          }
          co_await sleep_for(room == ConnectionTracker::Room::coming ? kEvictionPollInterval : kPollInterval);
        }
      }
      if (!acceptor.is_open()) co_return;
      if (refused) {
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(home, run_session(std::move(socket), session_context), asio::detached);
    }
  }

  void wait_for_signal() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (shutting_down) {
        logger().warn("Shutdown already in progress.");
        flush_log();
      } else {
        shutting_down = true;
        asio::co_spawn(*contexts.front(), shut_down(), asio::detached);
      }
      wait_for_signal();
    });
  }

  void wait_for_operator_signal() {
    operator_signals.async_wait([this](const boost::system::error_code& ec, int signal_number) {
      if (ec) return;
      if (signal_number == SIGHUP) {
        if (!options.reload) {
          logger().warn("SIGHUP: this server has nothing to reload.");
        } else if (reloading) {
          logger().warn("SIGHUP: a reload is already under way.");
        } else {
          reloading = true;
          asio::co_spawn(*contexts.front(), reload(), asio::detached);
        }
      } else if (signal_number == SIGUSR1) {
        // Quick: one fclose and fopen, done on the signal's own thread.
        if (auto reopened = reopen_access_log(); reopened) {
          logger().warn("SIGUSR1: the request log's file, if any, opened again.");
        } else {
          logger().error("SIGUSR1: the request log's file cannot be opened again ({}); it goes on in the old one.",
                         reopened.error());
        }
      } else {
        logger().warn("SIGUSR2 received and ignored.");
      }
      flush_log();
      wait_for_operator_signal();
    });
  }

  // Builds the next configuration on the blocking pool (it reads the settings file) and swaps it
  // in; requests under way finish with the one they started with.
  asio::awaitable<void> reload() {
    logger().warn("SIGHUP: reloading the settings.");
    flush_log();
    notify_service_manager("RELOADING=1");
    auto next = co_await run_blocking(pool, [this] { return options.reload(); });
    if (!next) {
      logger().error("Reload failed: {}; the running settings stay.", next.error().what);
    } else if (*next) {
      live.replace(std::move(**next));
      logger().warn("Settings reloaded: tokens, limits, the log level and the request log apply from now on; "
                    "the listener, threads and timeouts change at the next start.");
    }
    flush_log();
    notify_service_manager("READY=1");
    reloading = false;
  }

  // Waits until every connection has closed or the period has passed; true when all closed.
  asio::awaitable<bool> wait_for_connections(std::chrono::steady_clock::duration period) {
    auto deadline = std::chrono::steady_clock::now() + period;
    while (tracker.size() > 0 && std::chrono::steady_clock::now() < deadline) co_await sleep_for(kPollInterval);
    co_return tracker.size() == 0;
  }

  asio::awaitable<void> shut_down() {
    notify_service_manager("STOPPING=1");
    logger().warn("Shutdown requested. Waiting for pending I/O...");
    flush_log();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tracker.begin_shutdown();
    tracker.close_idle();
    bool done = co_await wait_for_connections(options.grace);
    if (!done) {
      tracker.shutdown_all();
      done = co_await wait_for_connections(options.mercy);
    }
    if (!done) {
      tracker.close_all();
      if (options.force) done = co_await wait_for_connections(std::chrono::milliseconds(500));
    }
    if (done) {
      logger().info("Graceful shutdown completed successfully.");
      exit_status = 0;
    } else {
      logger().error("Shutdown failed: server executing after timeouts.");
      exit_status = 1;
    }
    signals.cancel(ignored);
    operator_signals.cancel(ignored);
    for (auto& context : contexts) context->stop();
  }
};

Server::Server(ServerOptions options, Router router, const TemplateStore* templates)
    : state_(std::make_unique<State>(std::move(options), std::move(router), templates)) {}

Server::~Server() = default;

int Server::run() {
  State& state = *state_;
  const ServerOptions& options = state.options;
  raise_descriptor_limit();
  metrics::set_pool_probe([&pool = state.pool] {
    std::size_t queued = pool.queued();
    std::size_t busy = pool.busy();
    return metrics::PoolLoad{busy > queued ? busy - queued : 0, queued};
  });
  struct ProbeReset {
    ~ProbeReset() { metrics::set_pool_probe(nullptr); }
  } probe_reset;

  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  tcp::endpoint endpoint(address, options.port);
  if (!ec) state.acceptor.open(endpoint.protocol(), ec);
  if (!ec) state.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state.acceptor.bind(endpoint, ec);
  if (!ec) state.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logger().error("Binding the network socket to {}:{} failed: {}.", options.address, options.port, ec.message());
    log_summary("aborting due to socket bind error");
    return 1;
  }
  auto bound = state.acceptor.local_endpoint(ec);
  std::string host = address.is_v6() ? "[" + options.address + "]" : options.address;
  log_summary(fmt::format("pelk-server has launched from http://{}:{}", host, ec ? options.port : bound.port()));
  notify_service_manager("READY=1");

  if (options.shutdown_on_ctrlc) state.signals.add(SIGINT, ec);
  for (int signal_number : options.shutdown_signals) state.signals.add(signal_number, ec);
  state.wait_for_signal();
  for (int signal_number : {SIGHUP, SIGUSR1, SIGUSR2}) {
    const bool shuts_down = std::find(options.shutdown_signals.begin(), options.shutdown_signals.end(),
                                      signal_number) != options.shutdown_signals.end();
    if (!shuts_down) state.operator_signals.add(signal_number, ec);
  }
  state.wait_for_operator_signal();
  asio::co_spawn(*state.contexts.front(), state.accept_loop(), asio::detached);

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < state.contexts.size(); ++i) {
    threads.emplace_back([&state, i] { state.contexts[i]->run(); });
  }
  state.contexts.front()->run();
  for (auto& thread : threads) thread.join();
  flush_log();
  if (state.exit_status != 0) {
    // Handlers still hold blocking threads; do not wait for them.
    std::fflush(stdout);
    _exit(state.exit_status);
  }
  return state.exit_status;
}

}  // namespace pelk::web
