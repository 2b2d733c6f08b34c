#pragma once
// The server settings, assembled from three layers: built-in defaults < the settings file
// "pelk-server.toml" (profiles as top-level tables) < `PELK_*` environment variables. Within the
// file, [global] beats the active profile's table, which beats [default]; tables such as `limits`
// merge member by member. Every invalid value is collected as a problem that names the key, the
// value and the layer it came from. Value parsers live in setting_values.h, the launch summary in
// launch_summary.h.

#include <csignal>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelk_common/log.h"
#include "web/access_log.h"
#include "web/allowed_hosts.h"
#include "web/client_address.h"
#include "web/cpu_quota.h"

namespace pelk::web {

inline constexpr std::string_view kSettingsFileName = "pelk-server.toml";
inline constexpr std::string_view kSettingsFileVariable = "PELK_CONFIG";
inline constexpr std::string_view kProfileVariable = "PELK_PROFILE";
inline constexpr std::string_view kSettingsPrefix = "PELK_";
inline constexpr std::string_view kDefaultProfile = "release";

struct ShutdownSettings {
  bool ctrlc = true;
  std::vector<std::string> signals{"term"};  // names as written, lower case
  std::vector<int> signal_numbers{SIGTERM};  // the same signals, as numbers
  std::uint64_t grace = 2;                   // seconds
  std::uint64_t mercy = 3;                   // seconds
  bool force = true;
};

// One entry of `auth.tokens`: a named token, known only by the SHA-256 digest of its text, and
// the globs of the names it may write.
struct TokenSetting {
  std::string name;
  std::string sha256;                 // 64 lowercase hexadecimal digits
  std::vector<std::string> packages;  // glob patterns (fnmatch); none: it may write nothing
};

// Access control; off (everyone may do everything) while `tokens` is empty.
struct AuthSettings {
  std::vector<TokenSetting> tokens;
  bool read = false;  // reading needs a valid token too; refused without tokens
};

// Request-body limits by kind of body, in bytes: form, data-form, file, string, bytes, json,
// msgpack, and ours: archive-size (total bytes a pushed archive may unpack to), archive-members,
// archive-path (longest member path, in bytes).
std::map<std::string, std::uint64_t, std::less<>> default_limits();

// Twice the CPUs available (default_worker_count), at least 4.
std::uint64_t default_max_uploads();

// $TMPDIR when set and not empty, else "/tmp".
std::string default_temp_dir();

struct Settings {
  std::string profile{kDefaultProfile};
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
  std::uint16_t port = 8000;
  // The Host names answered (others get 421); unless set, default_allowed_hosts(address).
  AllowedHosts allowed_hosts = default_allowed_hosts("127.0.0.1");
  unsigned workers = default_worker_count();
  unsigned max_blocking = 512;
  std::optional<std::string> ident = "pelk-server";    // nullopt: no Server header
  std::optional<std::string> ip_header = "X-Real-IP";  // nullopt: none trusted
  TrustedProxies trusted_proxies;  // the peers whose ip_header is believed; none by default
  std::map<std::string, std::uint64_t, std::less<>> limits = default_limits();
  std::string temp_dir = default_temp_dir();
  std::uint64_t keep_alive = 5;  // seconds; 0 disables keep-alive
  ShutdownSettings shutdown;
  LogLevel log_level = LogLevel::critical;
  bool cli_colors = true;
  // Relative values from the file are resolved against the file's directory, from a variable
  // against the working directory; the default stays the relative "templates".
  std::string template_dir = "templates";
  std::uint64_t header_timeout = 10;  // seconds a client gets to send a complete request header
  // Seconds an answer may wait for the client to take any byte of it (a progress timeout: it
  // starts again with every write the client accepts).
  std::uint64_t write_timeout = 60;
  std::uint64_t lock_timeout = 30;    // seconds a request waits for a busy package (0: no wait)
  bool pull_cache = true;             // keep the archive of each pulled snapshot version
  // Bytes the kept archives of all packages hold at most, the least recently used removed first
  // (0: no cap).
  std::uint64_t pull_cache_size = 4ull << 30;
  // Versions each package keeps, the current one included (0: none), and how long an older one
  // is kept at most (seconds; none: no age limit): the `history` table, keys `keep` and `max_age`.
  std::uint64_t history_keep = 10;
  std::optional<std::uint64_t> history_max_age;
  // Swap a pushed snapshot in with one atomic exchange; false: two renames (file systems without it).
  bool atomic_exchange = true;
  // Open connections at most; at the cap a new client takes the slot of an idle or stalled one,
  // else it waits in the accept backlog.
  std::uint64_t max_connections = 4096;
  // At the cap, connections one client address may hold (trusted_proxies aside); see ServerOptions.
  std::uint64_t max_connections_per_address = 256;
  // Streamed uploads (pushes) in flight at most; more are answered 503 with Retry-After.
  std::uint64_t max_uploads = default_max_uploads();
  // A request body slower than this on average (bytes per second, 0: no floor) once
  // `upload_rate_grace` seconds have passed is answered 408.
  std::uint64_t min_upload_rate = 1024;
  std::uint64_t upload_rate_grace = 10;
  AuthSettings auth;
  bool metrics = true;                                // serve GET /metrics and keep the figures
  bool compress = true;                               // gzip pages for clients that accept it
  LogFormat log_format = LogFormat::text;              // program lines: plain or JSON
  AccessLogFormat access_log = AccessLogFormat::off;  // the request log
  std::optional<std::string> access_log_file;         // where it goes; none: standard error

  // The settings file that was read; empty when there was none.
  std::string settings_file;

  // What start-up logs as warnings: names no part of the server reads, a profile the file lacks.
  std::vector<std::string> warnings;

  // Where each value that is not a default came from: the settings file's path or the variable's
  // name. Keys are setting names, with "limits.json" or "shutdown.grace" for table members.
  std::map<std::string, std::string, std::less<>> sources;

  // "default", the settings file's path, or the `PELK_X` variable name.
  std::string source_of(std::string_view key) const;
};

// Each problem names the key, the value and its layer, e.g.
// "port = 70000 (from PELK_PORT): not a port number (0 to 65535)".
struct SettingsError {
  std::vector<std::string> problems;
};

// Environment variables as name/value pairs, in the process environment's order.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment current_environment();

// Assembles the settings from the given environment; the settings file is looked for from
// `working_dir` upwards. A missing settings file is an empty layer; an unreadable or unparsable
// one is a problem.
[[nodiscard]] std::expected<Settings, SettingsError> load_settings(
    const std::filesystem::path& working_dir, const Environment& environment);

// The same with the real process environment.
[[nodiscard]] std::expected<Settings, SettingsError> load_settings(
    const std::filesystem::path& working_dir);

}  // namespace pelk::web
