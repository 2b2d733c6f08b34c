#include "pelk_common/log.h"

#include "pelk_common/files.h"
#include "pelk_common/utf8.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace pelk {
namespace {

// Characters beyond ASCII that end a line in some viewers (C1 controls such as NEL, the line and
// paragraph separators) or reorder what follows on screen (the bidirectional marks, embeddings,
// overrides and isolates), so that a line could pass for two or hide part of itself.
bool breaks_a_line(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x200e || code_point == 0x200f ||
         (code_point >= 0x2028 && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069);
}

// Writes formatted lines to standard output through stdio's buffer; spdlog's stdout sink flushes
// every line (one write(2) each), which costs more than the request it describes.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// The request log's own stream, so that its lines never mix with program lines: standard error,
// or a file appended to, which SIGUSR1 opens again after a rotation moved it away.
class AccessSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ~AccessSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  // Switches to the file at `path` (nullopt: standard error). Fails with the reason, keeping the
  // current destination.
  std::expected<void, std::string> use(const std::optional<std::string>& path) {
    std::lock_guard lock(mutex_);
    std::FILE* opened = nullptr;
    if (path) {
      opened = std::fopen(path->c_str(), "ae");
      if (opened == nullptr) return std::unexpected(os_error_text(errno));
    }
    if (file_ != nullptr) std::fclose(file_);
    file_ = opened;
    path_ = path;
    return {};
  }

  std::expected<void, std::string> reopen() {
    std::optional<std::string> path;
    {
      std::lock_guard lock(mutex_);
      if (!path_) return {};
      path = path_;
    }
    return use(path);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), out());
  }
  void flush_() override { std::fflush(out()); }

 private:
  std::FILE* out() const { return file_ != nullptr ? file_ : stderr; }

  std::FILE* file_ = nullptr;
  std::optional<std::string> path_;
};

class LevelPrefix final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view prefix = message.level >= spdlog::level::err    ? "Error: "
                              : message.level == spdlog::level::warn ? "Warning: "
                                                                     : "";
    dest.append(prefix.data(), prefix.data() + prefix.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelPrefix>();
  }
};

// One JSON object a line: {"time": ISO 8601 UTC with milliseconds, "level", "target", "message"}.
// The message is the same text as in the plain form (control characters already made visible
// where outside input goes in), quoted as JSON.
class JsonLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& dest) override {
    const auto since_epoch = message.time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const std::string_view level = message.level >= spdlog::level::err    ? "error"
                                   : message.level == spdlog::level::warn ? "warning"
                                   : message.level == spdlog::level::info ? "info"
                                                                          : "debug";
    boost::json::object line;
    line["time"] = fmt::format("{}.{:03}Z", stamp, millis);
    line["level"] = level;
    line["target"] = std::string_view{message.logger_name.data(), message.logger_name.size()};
    line["message"] = to_utf8_lossy(std::string_view{message.payload.data(), message.payload.size()});
    const std::string text = boost::json::serialize(line);
    dest.append(text.data(), text.data() + text.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonLineFormatter>(); }
};

std::unique_ptr<spdlog::formatter> plain_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelPrefix>('*').set_pattern("%*%v");
  return formatter;
}

std::atomic<LogLevel> current_level{LogLevel::critical};
std::once_flag init_once;
std::shared_ptr<spdlog::logger> server_logger;
std::shared_ptr<spdlog::logger> model_logger;
std::shared_ptr<spdlog::logger> summary_logger;
std::shared_ptr<spdlog::logger> access_logger;
std::shared_ptr<AccessSink> access_sink;
std::shared_ptr<StdoutSink> program_sink;

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::off: return spdlog::level::off;
    case LogLevel::critical: return spdlog::level::warn;
    case LogLevel::normal: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::trace;
  }
  return spdlog::level::warn;
}

void create_loggers() {
  program_sink = std::make_shared<StdoutSink>();
  program_sink->set_formatter(plain_formatter());
  auto& sink = program_sink;
  auto make = [&](const char* name) {
    return std::make_shared<spdlog::logger>(name, sink);
  };
  server_logger = make("pelk_server");
  model_logger = make("pelk_server::model");
  summary_logger = make("launch");
  access_sink = std::make_shared<AccessSink>();
  access_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
  access_logger = std::make_shared<spdlog::logger>("access", access_sink);
  access_logger->set_level(spdlog::level::info);
}

}  // namespace

void init_logging(LogLevel level) {
  std::call_once(init_once, create_loggers);
  set_log_level(level);
}

void set_log_level(LogLevel level) {
  std::call_once(init_once, create_loggers);
  current_level = level;
  // Lines are not flushed one by one (a package list can log thousands per request): the
  // connection flushes the log once per request, and shutdown flushes what is left.
  for (auto* target : {server_logger.get(), model_logger.get()}) target->set_level(spdlog_level(level));
  summary_logger->set_level(level == LogLevel::off ? spdlog::level::off : spdlog::level::info);
}

LogLevel log_level() { return current_level; }

void set_log_format(LogFormat format) {
  std::call_once(init_once, create_loggers);
  if (format == LogFormat::json) {
    program_sink->set_formatter(std::make_unique<JsonLineFormatter>());
  } else {
    program_sink->set_formatter(plain_formatter());
  }
}

spdlog::logger& logger(LogTarget target) {
  std::call_once(init_once, create_loggers);
  return target == LogTarget::model ? *model_logger : *server_logger;
}

void log_summary(std::string_view line) {
  std::call_once(init_once, create_loggers);
  summary_logger->info("{}", line);
  summary_logger->flush();
}

void log_access(std::string_view line) {
  std::call_once(init_once, create_loggers);
  access_logger->info("{}", line);
}

std::expected<void, std::string> set_access_log_file(const std::optional<std::string>& path) {
  std::call_once(init_once, create_loggers);
  return access_sink->use(path);
}

std::expected<void, std::string> reopen_access_log() {
  std::call_once(init_once, create_loggers);
  return access_sink->reopen();
}

void flush_log() {
  std::call_once(init_once, create_loggers);
  server_logger->flush();
  access_logger->flush();
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return escape_controls(text);
  std::size_t cut = max_bytes;
  // Back to the first byte of a character, so the excerpt does not end in half of one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", escape_controls(text.substr(0, cut)), text.size());
}

std::string escape_controls(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            escaped += fmt::format("\\x{:02x}", c);
          } else {
            escaped += static_cast<char>(c);
          }
      }
      ++at;
      continue;
    }
    DecodedCharacter decoded = decode_utf8(text, at, Utf8Replacement::each_byte);
    if (!decoded.well_formed) {
      escaped += fmt::format("\\x{:02x}", c);
    } else if (breaks_a_line(decoded.code_point)) {
      escaped += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(decoded.code_point));
    } else {
      escaped.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return escaped;
}

}  // namespace pelk
