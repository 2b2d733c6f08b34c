#pragma once
// UTF-8 checks and the lossy conversion of file-system bytes into text. The lossy form replaces
// each maximal ill-formed subsequence by one U+FFFD, so well-formed text passes through unchanged.

#include <string>
#include <string_view>

namespace pelk {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace pelk
