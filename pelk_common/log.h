#pragma once
// The server's log: one line per event on standard output (the request log apart, see log_access). Error lines begin with "Error: ",
// warning lines with "Warning: ", informational lines have no prefix. The level is set once at
// launch from the `log_level` setting; the launch summary is shown at every level but "off".
//
// Lines that carry outside input (paths, names, descriptions) pass it through `escape_controls`
// so that one event is always exactly one line.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// The `log_level` setting.
enum class LogLevel { off, critical, normal, debug };

// The `log_format` setting: the plain lines above, or one JSON object a line
// ({"time", "level", "target", "message"}) for log pipelines.
enum class LogFormat { text, json };
void set_log_format(LogFormat format);

// Where a program line comes from: route handlers or the package loader.
enum class LogTarget { server, model };

// Installs the process-wide logger (idempotent) and sets its level.
void init_logging(LogLevel level);
void set_log_level(LogLevel level);
LogLevel log_level();

// The logger of a target ("pelk_server" or "pelk_server::model"). Both write to the same sink.
spdlog::logger& logger(LogTarget target = LogTarget::server);

// A line of the launch summary: shown at every level except "off", without a prefix.
void log_summary(std::string_view line);

// A line of the request log: written whatever the level, without a prefix, and flushed with the
// request's other lines. The request log has a stream of its own (standard error unless a file
// is set), so that its lines never mix with the program's.
void log_access(std::string_view line);

// Sends the request log to the file at `path`, appended to (nullopt: standard error). Fails with
// the system's reason when the file cannot be opened; the current destination then stays.
[[nodiscard]] std::expected<void, std::string> set_access_log_file(const std::optional<std::string>& path);
// Opens the request log's file again, for after a rotation moved it away; nothing to do when it
// goes to standard error. Fails as set_access_log_file does, writing on to the old file.
[[nodiscard]] std::expected<void, std::string> reopen_access_log();

// Writes out buffered lines; called once per request and at shutdown.
void flush_log();

// Replaces control characters (and DEL) by visible escapes: "\n", "\r", "\t", "\x1b", ...; the
// characters beyond ASCII that break or reorder a line (C1 controls, U+2028, U+2029, the
// bidirectional marks, overrides and isolates) by "\u{0085}", "\u{202e}", ...; and each byte that is
// not part of well-formed UTF-8 by "\xff". Other text passes unchanged.
std::string escape_controls(std::string_view text);

// escape_controls of at most the first `max_bytes` bytes of `text` (cut back to the start of a
// UTF-8 character), followed by "... (N bytes)" with the whole size when something was cut: a line
// about outside text that stays short whatever the text.
std::string log_excerpt(std::string_view text, std::size_t max_bytes = 80);

}  // namespace pelk
