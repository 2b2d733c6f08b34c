#pragma once
// The environment file ".env": found from the working directory upwards, parsed line by line and
// applied to the process environment, where a variable that is already set always wins. Call it
// once, on the main thread, before any other thread exists: it modifies the process environment.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk::web {

// One `KEY=value` entry of the file, with quotes, escapes and substitutions resolved.
struct EnvEntry {
  std::string key;
  std::string value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

// Why a line is malformed: the 1-based character position of the offending character (one past
// the last character when the line ends too early) and a short reason.
struct EnvLineError {
  std::size_t position = 0;
  std::string reason;
};

// The value a `$NAME` or `${NAME}` substitution reads; nullopt substitutes nothing.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Parses one line (without its line feed; a carriage return before it already dropped). Returns
// nullopt for a blank or comment line, the entry for an entry line, or the error. A substitution
// that would make the value longer than 128 KiB is an error at its "$".
[[nodiscard]] std::expected<std::optional<EnvEntry>, EnvLineError> parse_env_line(
    std::string_view line, const EnvLookup& lookup);

enum class EnvFileErrorKind { NotFound, Io, Malformed };

struct EnvFileError {
  EnvFileErrorKind kind = EnvFileErrorKind::NotFound;
  // NotFound: the directory the search started in. Io and Malformed: the file (or directory)
  // involved.
  std::filesystem::path path;
  std::error_code cause;        // Io
  std::string line;             // Malformed: the line's text
  std::size_t line_number = 0;  // Malformed: 1-based
  std::size_t position = 0;     // Malformed: 1-based character position in the line
  std::string reason;           // Malformed: what is wrong at that position
};

// A one-line diagnostic for the operator, naming the file, line and position where they apply.
std::string describe(const EnvFileError& error);

// Looks for a regular file ".env" in `start_dir` and then in each parent up to the root (entries of
// that name that are not regular files are passed over), and applies its entries in order. Entries
// before a malformed line stay applied. Returns the file used.
[[nodiscard]] std::expected<std::filesystem::path, EnvFileError> load_env_file(
    const std::filesystem::path& start_dir);

// The same, starting from the process's working directory (failing to determine it is an Io error).
[[nodiscard]] std::expected<std::filesystem::path, EnvFileError> load_env_file();

}  // namespace pelk::web
