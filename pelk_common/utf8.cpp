#include "pelk_common/utf8.h"

namespace pelk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or the length of its maximal ill-formed
// prefix as a negative number (at least one byte), following the Unicode decoding tables.
std::ptrdiff_t sequence_length(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t needed = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  std::size_t taken = 1;
  for (; taken <= needed; ++taken) {
    if (at + taken >= bytes.size()) return -static_cast<std::ptrdiff_t>(taken);
    unsigned char next = byte(at + taken);
    unsigned char lo = taken == 1 ? low : 0x80;
    unsigned char hi = taken == 1 ? high : 0xBF;
    if (next < lo || next > hi) return -static_cast<std::ptrdiff_t>(taken);
  }
  return static_cast<std::ptrdiff_t>(taken);
}

}  // namespace

DecodedCharacter decode_utf8(std::string_view bytes, std::size_t at, Utf8Replacement policy) {
  std::ptrdiff_t length = sequence_length(bytes, at);
  if (length < 0) {
    std::size_t skipped = policy == Utf8Replacement::each_byte ? 1 : static_cast<std::size_t>(-length);
    return {kReplacementCharacter, skipped, false};
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  // The lead byte keeps 7, 5, 4 or 3 payload bits for sequences of 1 to 4 bytes.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code_point = byte(0) & kLeadMask[length];
  for (std::ptrdiff_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (byte(static_cast<std::size_t>(i)) & 0x3F);
  }
  return {code_point, static_cast<std::size_t>(length), true};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    DecodedCharacter decoded = decode_utf8(bytes, at, Utf8Replacement::maximal_subpart);
    if (!decoded.well_formed) return false;
    at += decoded.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    DecodedCharacter decoded = decode_utf8(bytes, at, Utf8Replacement::maximal_subpart);
    text.append(decoded.well_formed ? bytes.substr(at, decoded.length) : kReplacement);
    at += decoded.length;
  }
  return text;
}

}  // namespace pelk
