#include "pages/file_presentation.h"

#include "pelk_common/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace pelk {
namespace {

struct NameLanguage {
  std::string_view name;
  std::string_view language;
};

// Names the highlighter knows; the language names are those of its bundled grammars.
constexpr std::array kWholeNames = {
    NameLanguage{"cmakelists.txt", "cmake"}, NameLanguage{"dockerfile", "dockerfile"},
    NameLanguage{"gnumakefile", "makefile"}, NameLanguage{"makefile", "makefile"},
    NameLanguage{"pelk.toml", "ini"},        NameLanguage{"package.toml", "ini"},
};

constexpr std::array kExtensions = {
    NameLanguage{"bash", "bash"},     NameLanguage{"c", "c"},           NameLanguage{"cc", "cpp"},
    NameLanguage{"cmake", "cmake"},   NameLanguage{"cpp", "cpp"},       NameLanguage{"cs", "cs"},
    NameLanguage{"css", "css"},       NameLanguage{"cxx", "cpp"},       NameLanguage{"diff", "diff"},
    NameLanguage{"go", "go"},         NameLanguage{"h", "c"},           NameLanguage{"hh", "cpp"},
    NameLanguage{"hpp", "cpp"},       NameLanguage{"hs", "haskell"},    NameLanguage{"htm", "xml"},
    NameLanguage{"html", "xml"},      NameLanguage{"ini", "ini"},       NameLanguage{"java", "java"},
    NameLanguage{"js", "javascript"}, NameLanguage{"json", "json"},     NameLanguage{"kt", "kotlin"},
    NameLanguage{"lua", "lua"},       NameLanguage{"m", "objectivec"},  NameLanguage{"md", "markdown"},
    NameLanguage{"mjs", "javascript"}, NameLanguage{"mk", "makefile"},  NameLanguage{"mustache", "handlebars"},
    NameLanguage{"patch", "diff"},    NameLanguage{"php", "php"},       NameLanguage{"pl", "perl"},
    NameLanguage{"py", "python"},     NameLanguage{"rb", "ruby"},       NameLanguage{"rs", "rust"},
    NameLanguage{"scala", "scala"},   NameLanguage{"sh", "bash"},       NameLanguage{"sql", "sql"},
    NameLanguage{"svg", "xml"},       NameLanguage{"swift", "swift"},   NameLanguage{"toml", "ini"},
    NameLanguage{"ts", "typescript"}, NameLanguage{"xml", "xml"},       NameLanguage{"yaml", "yaml"},
    NameLanguage{"yml", "yaml"},
};

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

template <std::size_t N>
std::string_view find_language(const std::array<NameLanguage, N>& table, std::string_view key) {
  for (const NameLanguage& entry : table) {
    if (entry.name == key) return entry.language;
  }
  return {};
}

// The length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// `prefix` without a character that its end cuts off (at most three bytes of one).
std::string_view without_cut_character(std::string_view prefix) {
  for (std::size_t back = 1; back <= 3 && back <= prefix.size(); ++back) {
    auto byte = static_cast<unsigned char>(prefix[prefix.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    if (sequence_length(byte) > back) return prefix.substr(0, prefix.size() - back);
    break;
  }
  return prefix;
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Rounded as shown, so that 99.96 KiB reads "100 KiB" rather than "100.0 KiB".
  std::string one_decimal = fmt::format("{:.1f}", value);
  if (std::stod(one_decimal) >= 100) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  return fmt::format("{} {}", one_decimal, kUnits[unit]);
}

std::string_view highlight_language(std::string_view file_name) {
  const std::string lowered = lower_case(file_name);
  if (std::string_view by_name = find_language(kWholeNames, lowered); !by_name.empty()) return by_name;
  std::size_t dot = lowered.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return find_language(kExtensions, std::string_view(lowered).substr(dot + 1));
}

bool is_markdown_file_name(std::string_view file_name) {
  const std::string lowered = lower_case(file_name);
  std::size_t dot = lowered.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(lowered).substr(dot + 1);
  return extension == "md" || extension == "markdown" || extension == "mdown" || extension == "mkd";
}

bool looks_like_text(std::string_view prefix, bool whole_file) {
  if (prefix.find('\0') != std::string_view::npos) return false;
  return is_valid_utf8(whole_file ? prefix : without_cut_character(prefix));
}

}  // namespace pelk
