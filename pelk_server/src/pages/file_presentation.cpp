/*
 * Decides how a file is presented from its name and its first bytes: highlighter language,
 * readable size, text encoding, and whether it counts as an image or as Markdown. Name checks
 * lower the case first and then compare with fixed lists, without looking at the content. Encoding
 * detection works on a prefix and yields nothing for binary data; its result selects the branch of
 * decode_text, which turns the bytes into UTF-8, and the labels for the HTTP charset and for the
 * reader. The functions keep no state between calls.
 */
#include "pages/file_presentation.h"

#include "pelk_common/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace pelk {
namespace {

// One row of a lookup table. `name` has to be written in lower case, because keys are lowered
// before an exact comparison.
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

// Keys are extensions without the dot. An extension that is not listed gets no highlighting.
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
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// The size is a template parameter so that one function serves both tables. An empty result means
// the key is unknown.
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
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so they fall
  // through to 0.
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
    // With E2 82 at the end, the lead is found at back = 2 and announces 3 bytes, so both are
    // dropped. A complete E2 82 AC has 3 > 3 false and stays. An invalid lead gives 0 and also
    // stays, for the UTF-8 check to reject.
    if (sequence_length(byte) > back) return prefix.substr(0, prefix.size() - back);
    break;
  }
  return prefix;
}

}  // namespace

std::string lowered_file_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".bashrc" has none, while "a.tar.GZ"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower_case(file_name.substr(dot + 1));
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The second condition keeps the index inside kUnits. 1536 bytes never enter the loop and read
  // "1.5 KiB".
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Rounded as shown, so that 99.96 KiB reads "100 KiB" rather than "100.0 KiB".
  std::string one_decimal = fmt::format("{:.1f}", value);
  if (std::stod(one_decimal) >= 100) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  return fmt::format("{} {}", one_decimal, kUnits[unit]);
}

std::string_view highlight_grammar(std::string_view language) {
  // The C grammar is C++'s, which names "c" among its aliases.
  return language == "c" ? std::string_view("cpp") : language;
}

std::string_view highlight_language(std::string_view file_name) {
  const std::string lowered = lower_case(file_name);
  // Whole names go first, since "CMakeLists.txt" would otherwise be looked up as "txt", which has
  // no entry.
  if (std::string_view by_name = find_language(kWholeNames, lowered); !by_name.empty()) return by_name;
  std::size_t dot = lowered.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  // The returned view points into the static table, not into `lowered`, so it outlives this call.
  return find_language(kExtensions, std::string_view(lowered).substr(dot + 1));
}

namespace {

// Windows-1252's characters for the bytes 0x80 to 0x9F (the five it leaves undefined read as the
// C1 controls, as browsers read them).
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Tab, line feed, carriage return and form feed are ordinary in text; the other ASCII controls
// count as a sign of binary data.
bool is_text_control(unsigned char byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f') || byte == 0x7F;
}

// UTF-16 without a byte order mark: NULs only at the high byte of each pair (`high_first` for
// big-endian), never beside a control character, and at least one pair in four an ASCII character.
bool looks_like_utf16(std::string_view prefix, bool high_first) {
  // An odd last byte is ignored here, as a prefix may end in the middle of a pair.
  std::size_t pairs = prefix.size() / 2;
  if (pairs == 0) return false;
  std::size_t ascii_pairs = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto first = static_cast<unsigned char>(prefix[2 * i]);
    const auto second = static_cast<unsigned char>(prefix[2 * i + 1]);
    const unsigned char high = high_first ? first : second;
    const unsigned char low = high_first ? second : first;
    if (low == 0 && high == 0) return false;
    if (low == 0) return false;  // a NUL where a character's low byte goes
    if (high == 0) {
      if (is_text_control(low)) return false;
      if (low < 0x80) ++ascii_pairs;
    }
  }
  // Multiplying avoids the rounding of a division: of 10 pairs, 3 must be ASCII (12 >= 10), and 2
  // are too few (8 < 10).
  return ascii_pairs * 4 >= pairs;
}

}  // namespace

// The order of the tests matters. Byte order marks come first, and UTF-16 is tried before NULs are
// taken as binary, because ASCII text in UTF-16 is half NULs. UTF-8 precedes Latin-1, which would
// accept nearly any bytes. `whole_file` says whether the prefix ends where the file does.
std::optional<TextEncoding> detect_text_encoding(std::string_view prefix, bool whole_file) {
  if (prefix.starts_with("\xFF\xFE")) return TextEncoding::utf16le;
  if (prefix.starts_with("\xFE\xFF")) return TextEncoding::utf16be;
  if (prefix.find('\0') != std::string_view::npos) {
    if (looks_like_utf16(prefix, false)) return TextEncoding::utf16le;
    if (looks_like_utf16(prefix, true)) return TextEncoding::utf16be;
    return std::nullopt;
  }
  if (looks_like_text(prefix, whole_file)) return TextEncoding::utf8;
  // Reached only when the bytes are not valid UTF-8, so the control characters are what separates
  // single-byte text from binary data.
  for (char c : prefix) {
    if (is_text_control(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return TextEncoding::latin1;
}

// Does not fail: malformed input becomes replacement characters, so a wrong guess still gives text
// that can be shown.
std::string decode_text(std::string_view bytes, TextEncoding encoding) {
  std::string text;
  switch (encoding) {
    case TextEncoding::utf8: return to_utf8_lossy(bytes);
    case TextEncoding::latin1:
      text.reserve(bytes.size() + bytes.size() / 8);
      for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Byte 0x80 goes through the table to U+20AC, while from 0xA0 on the byte is its own code
        // point: 0xE9 is U+00E9.
        if (byte < 0x80) text += c;
        else append_utf8(text, byte < 0xA0 ? kWindows1252High[byte - 0x80] : char32_t(byte));
      }
      return text;
    case TextEncoding::utf16le:
    case TextEncoding::utf16be: {
      const bool big = encoding == TextEncoding::utf16be;
      auto unit_at = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char32_t>(big ? (first << 8) | second : (second << 8) | first);
      };
      text.reserve(bytes.size() / 2);
      std::size_t at = 0;
      // The mark is read in the chosen byte order and skipped, so that it does not appear as a
      // character in the text.
      if (bytes.size() >= 2 && unit_at(0) == 0xFEFF) at = 2;
      for (; at + 1 < bytes.size(); at += 2) {
        char32_t unit = unit_at(at);
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < bytes.size()) {
          char32_t low = unit_at(at + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of 2 here
            // and the loop's own step together pass over all four bytes.
            append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            at += 2;
            continue;
          }
        }
        // A surrogate without its partner is replaced alone; the unit after it is decoded in the
        // next round.
        append_utf8(text, unit >= 0xD800 && unit <= 0xDFFF ? kReplacementCharacter : unit);
      }
      if (at < bytes.size()) append_utf8(text, kReplacementCharacter);  // half a character at the end
      return text;
    }
  }
  return text;
}

// The label has to agree with decode_text, which reads the bytes 0x80 to 0x9F as Windows-1252, so
// that a browser opening the raw file shows the same characters.
std::string_view charset_label(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8: return "utf-8";
    case TextEncoding::utf16le: return "utf-16le";
    case TextEncoding::utf16be: return "utf-16be";
    case TextEncoding::latin1: return "windows-1252";
  }
  return "utf-8";
}

std::string_view encoding_name(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8: return "UTF-8";
    case TextEncoding::utf16le: return "UTF-16, little-endian";
    case TextEncoding::utf16be: return "UTF-16, big-endian";
    case TextEncoding::latin1: return "Latin-1 (Windows-1252)";
  }
  return "UTF-8";
}

// Judges by the extension alone; the bytes may still be something else.
bool is_previewable_image_name(std::string_view file_name) {
  const std::string extension = lowered_file_extension(file_name);
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "webp", "avif", "bmp", "ico", "svg"}) {
    if (extension == known) return true;
  }
  return false;
}

bool is_markdown_file_name(std::string_view file_name) {
  const std::string extension = lowered_file_extension(file_name);
  return extension == "md" || extension == "markdown" || extension == "mdown" || extension == "mkd";
}

bool looks_like_text(std::string_view prefix, bool whole_file) {
  if (prefix.find('\0') != std::string_view::npos) return false;
  // Only a prefix may lose a cut character. If a whole file ends in a lone 0xE9, that byte is an
  // error, and detect_text_encoding goes on to consider Latin-1.
  return is_valid_utf8(whole_file ? prefix : without_cut_character(prefix));
}

}  // namespace pelk
