#pragma once
// How the file browser presents a file, decided from its name and first bytes alone: a size for
// people, the highlighting language of its name, and whether its bytes read as text. Pure
// functions, no disk and no HTTP.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelk {

// How many leading bytes decide whether a file is text.
inline constexpr std::size_t kTextSniffBytes = 8192;

// "0 B", "1023 B", "1.0 KiB", "121 KiB", "3.5 MiB": below 1024 the exact count, above it one
// decimal under 100 of the unit and none from 100 up (units of 1024).
std::string human_size(std::uint64_t bytes);

// The highlighting language for a file name ("main.c" -> "c", "Makefile" -> "makefile"), judged by
// the whole name first and then by the extension without regard to case; empty when unknown, so
// the file is shown as plain text.
std::string_view highlight_language(std::string_view file_name);

// True for the names of Markdown files: the extensions .md, .markdown, .mdown and .mkd in any case.
bool is_markdown_file_name(std::string_view file_name);

// True when `prefix`, the first bytes of a file, hold no NUL byte and are well-formed UTF-8.
// `whole_file` false means the file goes on past `prefix`: a character cut off at its end is fine.
bool looks_like_text(std::string_view prefix, bool whole_file);

}  // namespace pelk
