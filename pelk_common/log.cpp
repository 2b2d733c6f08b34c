#include "pelk_common/log.h"

#include "pelk_common/utf8.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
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

std::atomic<LogLevel> current_level{LogLevel::critical};
std::once_flag init_once;
std::shared_ptr<spdlog::logger> server_logger;
std::shared_ptr<spdlog::logger> model_logger;
std::shared_ptr<spdlog::logger> summary_logger;
std::shared_ptr<spdlog::logger> access_logger;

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
  auto sink = std::make_shared<StdoutSink>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelPrefix>('*').set_pattern("%*%v");
  sink->set_formatter(std::move(formatter));
  auto make = [&](const char* name) {
    return std::make_shared<spdlog::logger>(name, sink);
  };
  server_logger = make("pelk_server");
  model_logger = make("pelk_server::model");
  summary_logger = make("launch");
  access_logger = make("access");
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

void flush_log() {
  std::call_once(init_once, create_loggers);
  server_logger->flush();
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
