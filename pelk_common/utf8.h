#pragma once
// The one UTF-8 decoder, its checks, and the lossy conversion of file-system bytes into text.
// Ill-formed input decodes to U+FFFD under one of two policies: one replacement per maximal
// ill-formed subsequence (the lossy conversion, so well-formed text passes through unchanged), or
// one per byte that does not begin a well-formed sequence (quoted text shows every bad byte).

#include <cstddef>
#include <string>
#include <string_view>

namespace pelk {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// How much ill-formed input one U+FFFD stands for.
enum class Utf8Replacement {
  maximal_subpart,  // the longest prefix of a sequence that could still have been well-formed
  each_byte,        // one byte
};

struct DecodedCharacter {
  char32_t code_point = kReplacementCharacter;  // U+FFFD for ill-formed input
  std::size_t length = 1;                       // bytes consumed, at least 1
  bool well_formed = false;
};

// Decodes the character that starts at `bytes[at]`; requires at < bytes.size(). Well-formed means
// no overlong forms, no surrogates and nothing above U+10FFFF.
DecodedCharacter decode_utf8(std::string_view bytes, std::size_t at, Utf8Replacement policy);

// Appends the UTF-8 form of `code_point`, a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace pelk
