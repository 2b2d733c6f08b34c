/*
 * Turns text from outside into text fit to print on a terminal. Plain text and serialized JSON are
 * both walked one code point at a time by the same UTF-8 decoder, and controls and direction marks
 * are replaced by escapes, in the JSON case by ones that JSON itself understands. An error page's
 * body loses its markup first, then has its whitespace collapsed, and is escaped last, so that
 * line breaks become spaces and the length limit counts the escaped bytes. No state is kept
 * between calls.
 */
#include "pelk_client/visible_text.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

namespace pelk::client {
namespace {

// Length of the UTF-8 sequence at `at` and its code point; 0 when it is not valid UTF-8.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  // The lead byte's top bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A
  // continuation byte in lead position gives 0.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 AE starts as 0x2, becomes 0x80, then 0x202e, a
    // direction override.
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  // Smallest code point that needs each length, indexed by length. It refuses overlong forms: C0
  // 8A would decode to 0x0a, a line feed in two bytes, but that is below 0x80.
  static constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  code_point = value;
  return length;
}

// Invisible characters that change how the text around them is shown.
bool is_direction_control(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = decode_utf8(text, at, c);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      // Only one byte is passed over, so decoding resumes at the very next one: E2 followed by "A"
      // gives "\xe2A" and the letter is kept.
      ++at;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c <= 0x9f) || is_direction_control(c)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string terminal_safe_json(const boost::json::value& document) {
  std::string text = boost::json::serialize(document);
  std::string out;
  out.reserve(text.size());
  // Outside strings a serialized document holds only ASCII punctuation, digits and words, so a
  // character to escape is always inside a string, where \uXXXX means the same character.
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = decode_utf8(text, at, c);
    if (length == 0) length = 1;  // serialize writes valid UTF-8; keep going whatever it is
    // After a failed decode c is still 0, so the byte is copied as it is. Controls below 0x20 were
    // already escaped by serialize. The code points tested here all lie below 0x10000, so four hex
    // digits suffice and no surrogate pair is needed.
    if (c == 0x7f || (c >= 0x80 && c <= 0x9f) || is_direction_control(c)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

namespace {

// Changes bytes one for one and keeps the length, so an offset found in the lowered copy is also
// valid in the original text.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text between <tag ...> and </tag> in `html` (lower-cased as `lower`), if there is one.
std::optional<std::string_view> element_text(std::string_view html, const std::string& lower, std::string_view tag) {
  std::size_t open = lower.find(fmt::format("<{}", tag));
  if (open == std::string::npos) return std::nullopt;
  std::size_t start = lower.find('>', open);
  if (start == std::string::npos) return std::nullopt;
  std::size_t end = lower.find(fmt::format("</{}", tag), start);
  // An element left open, for example because the body was cut short, runs to the end of the text.
  if (end == std::string::npos) end = lower.size();
  // For "<title>Hi</title>" start is 6 and end is 9, so two bytes are taken from offset 7: "Hi".
  return html.substr(start + 1, end - start - 1);
}

// Markup left out, the common entities decoded.
std::string text_of_markup(std::string_view html) {
  std::string lower = lower_ascii(html);
  std::string out;
  for (std::size_t at = 0; at < html.size();) {
    if (html[at] == '<') {
      for (std::string_view skipped : {"script", "style"}) {
        if (lower.compare(at + 1, skipped.size(), skipped) == 0) {
          std::size_t end = lower.find(fmt::format("</{}", skipped), at);
          // Jumps to the closing tag, so that a '<' or '>' inside a script or style is not taken
          // for markup. The search for '>' below then passes over the closing tag itself.
          at = end == std::string::npos ? html.size() : end;
          break;
        }
      }
      std::size_t close = html.find('>', at);
      at = close == std::string_view::npos ? html.size() : close + 1;
      // Keeps the words on either side of a tag apart: "one<br>two" becomes "one two".
      out += ' ';
      continue;
    }
    if (html[at] == '&') {
      // Decoded output is not scanned again, so "&amp;lt;" yields "&lt;" and not "<". An entity
      // that is not in this table stays as written.
      static constexpr std::array<std::pair<std::string_view, char>, 6> kEntities{
          {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}}};
      bool decoded = false;
      for (const auto& [entity, character] : kEntities) {
        if (html.substr(at).starts_with(entity)) {
          out += character;
          at += entity.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out += html[at++];
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
    if (blank) {
      // Blanks at the start are dropped because out is still empty; a run at the end leaves one
      // space, which the loop below removes.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string readable_body(std::string_view body, std::string_view content_type, std::size_t limit) {
  // Only so much of a body is looked at: a hostile one may be large.
  body = body.substr(0, 64 * 1024);
  std::string type = lower_ascii(content_type);
  std::string lower = lower_ascii(body.substr(0, 512));
  // The start of the body is examined as well, so a page sent under another content type is still
  // reduced as HTML.
  bool html = type.starts_with("text/html") || lower.find("<!doctype html") != std::string::npos ||
              lower.find("<html") != std::string::npos;
  std::string text;
  if (html) {
    std::string whole_lower = lower_ascii(body);
    auto title = element_text(body, whole_lower, "title");
    // A title that holds nothing but blanks or tags counts as missing.
    if (title && !collapse_whitespace(text_of_markup(*title)).empty()) {
      text = collapse_whitespace(text_of_markup(*title));
    } else {
      auto inner = element_text(body, whole_lower, "body");
      text = collapse_whitespace(text_of_markup(inner ? *inner : body));
    }
  } else {
    text = collapse_whitespace(body);
  }
  std::string shown = visible(text);
  if (shown.size() > limit) {
    // shown is longer than limit here, so shown[cut] exists. If byte 300 is the second of a
    // two-byte character, cut moves back to 299. The dots come on top of limit.
    std::size_t cut = limit;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  return shown;
}

}  // namespace pelk::client
