#include "web/env_file.h"

#include "pelk_common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "pelk_common/log.h"

namespace pelk::web {
namespace {

// The longest value substitutions may build: Linux's limit on one environment string of a new
// program (MAX_ARG_STRLEN).
constexpr std::size_t kMaxSubstitutedValue = 128 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || is_ascii_digit(c) || c == '.'; }

// Bytes that begin a character: everything but UTF-8 continuation bytes.
std::size_t character_position(std::string_view line, std::size_t byte_offset) {
  std::size_t position = 1;
  for (std::size_t i = 0; i < byte_offset && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++position;
  }
  if (byte_offset > line.size()) position += byte_offset - line.size();
  return position;
}

// Parses the value part of an entry line. Offsets are byte offsets into the whole line; the caller
// turns the one in the error into a character position.
class ValueParser {
 public:
  ValueParser(std::string_view line, std::size_t start, const EnvLookup& lookup)
      : line_(line), at_(start), lookup_(lookup) {}

  struct Failure {
    std::size_t offset;
    std::string reason;
  };

  std::expected<std::string, Failure> parse() {
    if (at_ < line_.size() && line_[at_] == '#') return std::string{};  // only a comment
    while (at_ < line_.size()) {
      char c = line_[at_];
      if (is_blank(c)) return finish_after_blank();
      if (c == '\'') {
        if (auto ok = single_quoted(); !ok) return std::unexpected(ok.error());
      } else if (c == '"') {
        if (auto ok = double_quoted(); !ok) return std::unexpected(ok.error());
      } else if (c == '\\') {
        if (auto ok = escape(); !ok) return std::unexpected(ok.error());
      } else if (c == '$') {
        if (auto ok = substitution(); !ok) return std::unexpected(ok.error());
      } else if (c == '\0') {
        return fail(at_, "NUL character in value");
      } else {
        value_ += c;
        ++at_;
      }
    }
    return std::move(value_);
  }

 private:
  std::unexpected<Failure> fail(std::size_t offset, std::string reason) {
    return std::unexpected(Failure{offset, std::move(reason)});
  }

  // An unquoted blank ends the value: only blanks and a comment may follow.
  std::expected<std::string, Failure> finish_after_blank() {
    while (at_ < line_.size() && is_blank(line_[at_])) ++at_;
    if (at_ < line_.size() && line_[at_] != '#') {
      return fail(at_, "unexpected text after the value (quote values that contain spaces)");
    }
    return std::move(value_);
  }

  std::expected<void, Failure> single_quoted() {
    std::size_t open = at_;
    std::size_t close = line_.find('\'', open + 1);
    if (close == std::string_view::npos) return fail(open, "unterminated single quote");
    std::string_view text = line_.substr(open + 1, close - open - 1);
    if (text.find('\0') != std::string_view::npos) return fail(open, "NUL character in value");
    value_ += text;
    at_ = close + 1;
    return {};
  }

  std::expected<void, Failure> double_quoted() {
    std::size_t open = at_++;
    while (at_ < line_.size()) {
      char c = line_[at_];
      if (c == '"') {
        ++at_;
        return {};
      }
      if (c == '\\') {
        if (auto ok = escape(); !ok) return ok;
      } else if (c == '$') {
        if (auto ok = substitution(); !ok) return ok;
      } else if (c == '\0') {
        return fail(at_, "NUL character in value");
      } else {
        value_ += c;
        ++at_;
      }
    }
    return fail(open, "unterminated double quote");
  }

  std::expected<void, Failure> escape() {
    std::size_t backslash = at_;
    if (backslash + 1 >= line_.size()) return fail(backslash, "backslash at the end of the line");
    char next = line_[backslash + 1];
    switch (next) {
      case '\\':
      case '\'':
      case '"':
      case '$':
      case ' ': value_ += next; break;
      case 'n': value_ += '\n'; break;
      default: return fail(backslash, "unknown escape sequence");
    }
    at_ = backslash + 2;
    return {};
  }

  std::expected<void, Failure> substitution() {
    std::size_t dollar = at_;
    if (dollar + 1 < line_.size() && line_[dollar + 1] == '{') {
      std::size_t close = line_.find('}', dollar + 2);
      if (close == std::string_view::npos) return fail(dollar, "unterminated ${");
      std::string_view name = line_.substr(dollar + 2, close - dollar - 2);
      if (name.empty()) return fail(dollar, "empty name in ${}");
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (!is_key_char(name[i])) return fail(dollar + 2 + i, "invalid character in ${} name");
      }
      if (auto ok = substitute(dollar, name); !ok) return ok;
      at_ = close + 1;
      return {};
    }
    std::size_t end = dollar + 1;
    while (end < line_.size() && (is_ascii_letter(line_[end]) || is_ascii_digit(line_[end]))) ++end;
    if (end == dollar + 1) {
      value_ += '$';  // a "$" not followed by a name stands for itself
      ++at_;
      return {};
    }
    if (auto ok = substitute(dollar, line_.substr(dollar + 1, end - dollar - 1)); !ok) return ok;
    at_ = end;
    return {};
  }

  // Each line may double a value ("b=$a$a"), so a few hundred bytes of file could ask for more
  // memory than there is: substitutions stop at the longest value the kernel passes to a program.
  std::expected<void, Failure> substitute(std::size_t dollar, std::string_view name) {
    if (!lookup_) return {};
    std::optional<std::string> found = lookup_(name);
    if (!found) return {};
    if (value_.size() + found->size() > kMaxSubstitutedValue) {
      return fail(dollar, "the value grows longer than 131072 bytes through substitutions");
    }
    value_ += *found;
    return {};
  }

  std::string_view line_;
  std::size_t at_;
  const EnvLookup& lookup_;
  std::string value_;
};

std::unexpected<EnvLineError> line_error(std::string_view line, std::size_t offset,
                                         std::string reason) {
  return std::unexpected(EnvLineError{character_position(line, offset), std::move(reason)});
}


std::unexpected<EnvFileError> io_error(const std::filesystem::path& path, std::error_code cause) {
  EnvFileError error;
  error.kind = EnvFileErrorKind::Io;
  error.path = path;
  error.cause = cause;
  return std::unexpected(std::move(error));
}

// Finds the first regular ".env" from `start` upwards.
std::expected<std::filesystem::path, EnvFileError> find_env_file(
    const std::filesystem::path& start) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path directory = fs::absolute(start, ec);
  if (ec) return io_error(start, ec);
  directory = directory.lexically_normal();
  if (directory.has_relative_path() && !directory.has_filename())
    directory = directory.parent_path();
  for (;;) {
    fs::path candidate = directory / ".env";
    fs::file_status status = fs::status(candidate, ec);
    bool absent = status.type() == fs::file_type::not_found ||
                  ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    if (ec && !absent) return io_error(candidate, ec);
    if (!absent && fs::is_regular_file(status)) return candidate;
    fs::path parent = directory.parent_path();
    if (parent == directory || parent.empty()) break;
    directory = std::move(parent);
  }
  EnvFileError error;
  error.kind = EnvFileErrorKind::NotFound;
  error.path = start;
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<std::optional<EnvEntry>, EnvLineError> parse_env_line(std::string_view line,
                                                                    const EnvLookup& lookup) {
  std::size_t at = 0;
  while (at < line.size() &&
         (is_blank(line[at]) || line[at] == '\v' || line[at] == '\f' || line[at] == '\r')) {
    ++at;
  }
  if (at == line.size() || line[at] == '#') return std::optional<EnvEntry>{};

  // "export NAME=..." skips the word; "export=..." and "export =..." name a key "export".
  constexpr std::string_view kExport = "export";
  if (line.substr(at).starts_with(kExport)) {
    std::size_t after = at + kExport.size();
    std::size_t next = after;
    while (next < line.size() && is_blank(line[next])) ++next;
    if (next > after && next < line.size() && is_key_start(line[next])) at = next;
  }

  if (!is_key_start(line[at])) return line_error(line, at, "a key must begin with a letter or '_'");
  std::size_t key_begin = at;
  while (at < line.size() && is_key_char(line[at])) ++at;
  std::string key{line.substr(key_begin, at - key_begin)};

  while (at < line.size() && is_blank(line[at])) ++at;
  if (at == line.size() || line[at] != '=') {
    return line_error(line, at, "expected '=' after the key");
  }
  ++at;
  while (at < line.size() && is_blank(line[at])) ++at;

  std::expected<std::string, ValueParser::Failure> value = ValueParser{line, at, lookup}.parse();
  if (!value) return line_error(line, value.error().offset, std::move(value.error().reason));
  return std::optional<EnvEntry>{EnvEntry{std::move(key), std::move(*value)}};
}

std::string describe(const EnvFileError& error) {
  switch (error.kind) {
    case EnvFileErrorKind::NotFound:
      return fmt::format(
          "environment file not found: no regular file \".env\" in {} or any parent "
          "directory",
          escape_controls(error.path.string()));
    case EnvFileErrorKind::Io:
      return fmt::format("environment file I/O error at {}: {}",
                         escape_controls(error.path.string()), error.cause.message());
    case EnvFileErrorKind::Malformed:
      return fmt::format("malformed line {} of environment file {} at character {} ({}): {}",
                         error.line_number, escape_controls(error.path.string()), error.position,
                         error.reason, escape_controls(error.line));
  }
  return "environment file error";
}

std::expected<std::filesystem::path, EnvFileError> load_env_file(
    const std::filesystem::path& start_dir) {
  std::expected<std::filesystem::path, EnvFileError> found = find_env_file(start_dir);
  if (!found) return found;
  const std::filesystem::path& path = *found;

  std::expected<std::string, std::error_code> content = pelk::read_whole_file(path.string());
  if (!content) return io_error(path, content.error());

  // Values this file defined, for substitutions of names the environment lacks.
  std::map<std::string, std::string, std::less<>> defined;
  EnvLookup lookup = [&defined](std::string_view name) -> std::optional<std::string> {
    if (const char* inherited = std::getenv(std::string{name}.c_str()))
      return std::string{inherited};
    if (auto it = defined.find(name); it != defined.end()) return it->second;
    return std::nullopt;
  };

  std::string_view rest = *content;
  std::size_t line_number = 0;
  while (!rest.empty()) {
    ++line_number;
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    auto parsed = parse_env_line(line, lookup);
    if (!parsed) {
      EnvFileError error;
      error.kind = EnvFileErrorKind::Malformed;
      error.path = path;
      error.line = std::string{line};
      error.line_number = line_number;
      error.position = parsed.error().position;
      error.reason = std::move(parsed.error().reason);
      return std::unexpected(std::move(error));
    }
    if (!*parsed) continue;
    EnvEntry& entry = **parsed;
    // An inherited variable wins over the file (overwrite = 0).
    if (::setenv(entry.key.c_str(), entry.value.c_str(), 0) != 0) {
      return io_error(path, std::error_code(errno, std::system_category()));
    }
    defined.insert_or_assign(std::move(entry.key), std::move(entry.value));
  }
  return path;
}

std::expected<std::filesystem::path, EnvFileError> load_env_file() {
  std::error_code ec;
  std::filesystem::path working_dir = std::filesystem::current_path(ec);
  if (ec) return io_error(".", ec);
  return load_env_file(working_dir);
}

}  // namespace pelk::web
