// pelk-server: process entry. Loads the environment file and the layered settings, mounts the
// routes, loads the templates, and serves until a shutdown signal. Takes no arguments, except
// the maintenance commands `pelk-server new-token NAME` and `pelk-server verify [NAME...]`, and
// `--version`.

#include "metrics/server_metrics.h"
#include "package/model.h"
#include "access/new_token.h"
#include "pelk_common/log.h"
#include "pelk_common/version.h"
#include "routes.h"
#include "store/package_sweep.h"
#include "store/version_verify.h"
#include "web/env_file.h"
#include "web/launch_summary.h"
#include "web/server.h"
#include "web/settings.h"
#include "web/templates.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

using namespace pelk;

// The route table of `route_settings`, or nothing when two routes collide (logged).
std::optional<web::Router> routes_of(const RouteSettings& route_settings) {
  web::Router router = build_routes(route_settings);
  if (auto collisions = router.collisions(); !collisions.empty()) {
    for (const auto& line : collisions) logger().error("Route collision: {}", line);
    return std::nullopt;
  }
  return router;
}

// SIGHUP: the settings read again (file and variables, as at start-up). Tokens, limits, the log
// level and the request log change for the requests that start afterwards; a file that no
// longer reads, or holds a bad value, changes nothing and says why.
std::optional<web::LiveConfig> reload_settings(const std::filesystem::path& working_dir) {
  auto settings = web::load_settings(working_dir);
  if (!settings) {
    for (const auto& problem : settings.error().problems) logger().error("Reload refused: {}", problem);
    logger().error("Reload refused; the running settings stay.");
    return std::nullopt;
  }
  for (const auto& warning : settings->warnings) logger().warn("{}", warning);
  const RouteSettings route_settings = RouteSettings::from(*settings);
  std::optional<web::Router> router = routes_of(route_settings);
  if (!router) return std::nullopt;
  if (auto opened = set_access_log_file(settings->access_log_file); !opened) {
    logger().error("Reload refused: access_log_file = {}: cannot be opened: {}",
                   escape_controls(*settings->access_log_file), opened.error());
    logger().error("Reload refused; the running settings stay.");
    return std::nullopt;
  }
  set_log_level(settings->log_level);
  set_log_format(settings->log_format);
  set_config_size_limit(route_settings.config_size_limit);
  return web::LiveConfig{std::move(*router), settings->limits, settings->access_log};
}

web::ServerOptions server_options(const web::Settings& settings) {
  web::ServerOptions options;
  options.address = settings.address;
  options.port = settings.port;
  options.allowed_hosts = settings.allowed_hosts;
  options.workers = settings.workers;
  options.max_blocking = settings.max_blocking;
  options.ident = settings.ident;
  options.limits = settings.limits;
  options.keep_alive = std::chrono::seconds(settings.keep_alive);
  options.header_timeout = std::chrono::seconds(settings.header_timeout);
  options.write_timeout = std::chrono::seconds(settings.write_timeout);
  options.max_connections = settings.max_connections;
  options.max_connections_per_address = settings.max_connections_per_address;
  options.compress = settings.compress;
  // The HTML pages: their errors are styled pages (the API keeps the default documents).
  options.styled_error_prefixes = {"/", "/packages"};
  options.access_log = settings.access_log;
  options.ip_header = settings.ip_header;
  options.trusted_proxies = settings.trusted_proxies;
  options.max_uploads = settings.max_uploads;
  options.upload_rate_floor = {settings.min_upload_rate, std::chrono::seconds(settings.upload_rate_grace)};
  options.shutdown_on_ctrlc = settings.shutdown.ctrlc;
  options.shutdown_signals = settings.shutdown.signal_numbers;
  options.grace = std::chrono::seconds(settings.shutdown.grace);
  options.mercy = std::chrono::seconds(settings.shutdown.mercy);
  options.force = settings.shutdown.force;
  return options;
}

void log_launch_summary(const web::Settings& settings, const web::Router& router,
                        const web::TemplateStore& templates) {
  log_summary("Configured for " + settings.profile + ".");
  for (const auto& line : web::describe_settings(settings)) log_summary("   >> " + line);
  log_summary("Routes:");
  for (const web::Route* route : router.routes()) log_summary("   >> " + web::describe_route(*route));
  log_summary("Error handlers:");
  log_summary("   >> (default) the server's JSON and HTML error documents");
  log_summary("Components:");
  log_summary("   >> Security headers (X-Content-Type-Options, X-Frame-Options; on HTML pages Content-Security-Policy, Referrer-Policy)");
  log_summary(fmt::format("   >> Templates ({} loaded from {})", templates.names().size(),
                               templates.directory().string()));
  log_summary("   >> Static files (./static under /static)");
}

// The static directory must exist before anything is served from it.
bool check_static_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  if (std::filesystem::is_directory(directory, ec)) return true;
  logger().error("'{}' is not a directory.", directory.string());
  logger().warn("Aborting early to prevent inevitable handler error.");
  flush_log();
  std::fputs("invalid directory: refusing to continue\n", stderr);
  return false;
}

// The working directory with its environment file loaded (it may name the data directory);
// nullopt, the reason written to standard error, when either fails.
std::optional<std::filesystem::path> working_directory_with_environment() {
  std::error_code cwd_error;
  std::filesystem::path working_dir = std::filesystem::current_path(cwd_error);
  if (cwd_error) {
    std::fprintf(stderr, "Error: cannot determine the working directory: %s\n", cwd_error.message().c_str());
    return std::nullopt;
  }
  if (auto env = web::load_env_file(working_dir); !env) {
    std::fprintf(stderr, "Error: %s\n", web::describe(env.error()).c_str());
    return std::nullopt;
  }
  return working_dir;
}

// `pelk-server verify [NAME...]`: the data directory comes from the environment file, as it does
// for the server.
int run_verify(int argc, char** argv) {
  if (!working_directory_with_environment()) return 2;
  init_logging(LogLevel::critical);
  std::vector<std::string> names(argv + 2, argv + argc);
  return store::run_verify_command(names);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::string_view{argv[1]} == "verify") return run_verify(argc, argv);
    if (argc == 3 && std::string_view{argv[1]} == "new-token") return run_new_token_command(argv[2]);
    if (argc == 2 && std::string_view{argv[1]} == "--version") {
      std::printf("pelk-server %.*s\n", static_cast<int>(version().size()), version().data());
      return 0;
    }
    std::fputs("usage: pelk-server              serve, with the settings of pelk-server.toml and PELK_*\n"
               "       pelk-server new-token NAME   make an access token for the client NAME\n"
               "       pelk-server verify [NAME...] check stored versions against their manifests\n"
               "       pelk-server --version        print the version\n",
               stderr);
    return 2;
  }
  // The environment file comes first, while this is the only thread: its entries may supply
  // settings and the data directory.
  std::optional<std::filesystem::path> working = working_directory_with_environment();
  if (!working) return 1;
  const std::filesystem::path& working_dir = *working;

  auto settings = web::load_settings(working_dir);
  if (!settings) {
    init_logging(LogLevel::critical);
    for (const auto& problem : settings.error().problems) logger().error("{}", problem);
    flush_log();
    std::fputs("aborting due to configuration error(s)\n", stderr);
    return 1;
  }
  init_logging(settings->log_level);
  set_log_format(settings->log_format);
  for (const auto& warning : settings->warnings) logger().warn("{}", warning);
  if (auto opened = set_access_log_file(settings->access_log_file); !opened) {
    logger().error("access_log_file = {}: cannot be opened: {}", escape_controls(*settings->access_log_file),
                   opened.error());
    flush_log();
    std::fputs("aborting due to configuration error(s)\n", stderr);
    return 1;
  }
  // A client that goes away must not end the process through a write to its socket or to a
  // closed standard output.
  std::signal(SIGPIPE, SIG_IGN);

  metrics::set_enabled(settings->metrics);
  const RouteSettings route_settings = RouteSettings::from(*settings);
  set_config_size_limit(route_settings.config_size_limit);
  std::optional<web::Router> router = routes_of(route_settings);
  if (!router) {
    flush_log();
    std::fputs("aborting due to route collisions\n", stderr);
    return 1;
  }
  const std::filesystem::path static_dir = "./static";
  if (!check_static_directory(static_dir)) return 1;

  auto templates = web::TemplateStore::load(settings->template_dir);
  if (!templates) {
    flush_log();
    std::fputs("Launch failed: an attached component failed: Templates\n", stderr);
    return 1;
  }

  // Leftovers of pushes that a crash or a kill cut short: a parked snapshot is put back, the rest
  // removed, before the first request can see them.
  store::sweep_all_packages();
  log_launch_summary(*settings, *router, *templates);
  web::ServerOptions options = server_options(*settings);
  options.reload = [working_dir] { return reload_settings(working_dir); };
  web::Server server(std::move(options), std::move(*router), &*templates);
  int status = server.run();
  flush_log();
  return status;
}
