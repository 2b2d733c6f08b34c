#pragma once
// The stricter rule for the name of a package being created. A name that is one path component
// (is_valid_package_name, data_layout.h) names a package; creation takes it only when it also
// cannot deceive a reader or break a tool: no character that is invisible or reorders the text
// shown (Unicode categories Cc and Cf), no leading "." (a hidden file) or "-" (read as an option
// by command-line tools), and no more bytes than a file name may have. Every other name is kept
// exactly as given: never trimmed, case-folded or normalised. Packages that already exist under
// other names keep loading: only creation applies this rule.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pelk {

// The longest package name, in bytes of its UTF-8 form: a file name's limit on Linux file systems.
inline constexpr std::size_t kMaxPackageNameBytes = 255;

// True for the characters of Unicode categories Cc (C0, DEL, C1) and Cf (format characters: bidi
// marks, embeddings, overrides and isolates, zero-width characters, the byte order mark, the soft
// hyphen, tags, ...), as of Unicode 15.
bool is_control_or_format_character(char32_t code_point);

// Succeeds when `name`, already a valid package name in valid UTF-8, may name a new package; the
// error is the refusal message that says why ("Invalid repository name: ...").
[[nodiscard]] std::expected<void, std::string> check_new_package_name(std::string_view name);

}  // namespace pelk
