#pragma once
// How the file browser presents a file, decided from its name and first bytes alone: a size for
// people, the highlighting language of its name, and whether its bytes read as text. Pure
// functions, no disk and no HTTP.

#include <cstdint>
#include <optional>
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

// The grammar that defines a language highlight_language gives, which names the grammar's script
// (static/vendor/languages/NAME.min.js): the language itself, or the grammar it is an alias of.
std::string_view highlight_grammar(std::string_view language);

// The extension of `file_name` in lower case, without its dot ("Logo.SVG" -> "svg"); empty for none
// or a hidden name without one (".gitignore").
std::string lowered_file_extension(std::string_view file_name);

// True for the names of Markdown files: the extensions .md, .markdown, .mdown and .mkd in any case.
bool is_markdown_file_name(std::string_view file_name);

// True when `prefix`, the first bytes of a file, hold no NUL byte and are well-formed UTF-8.
// `whole_file` false means the file goes on past `prefix`: a character cut off at its end is fine.
bool looks_like_text(std::string_view prefix, bool whole_file);

// The encodings a text file is read in. Latin-1 is read as Windows-1252, as browsers read it.
enum class TextEncoding { utf8, utf16le, utf16be, latin1 };

// How `prefix`, the first bytes of a file, reads as text, or none when they are no text: UTF-8 as
// looks_like_text says; UTF-16 by its byte order mark, or without one when every NUL falls on the
// high byte of an ASCII character and there are enough of them; Latin-1 when the bytes are not
// UTF-8 but hold no NUL and no control character other than tab, line breaks and form feed.
std::optional<TextEncoding> detect_text_encoding(std::string_view prefix, bool whole_file);

// `bytes` read in `encoding`, as well-formed UTF-8 (a byte order mark left out; what cannot be
// read becomes U+FFFD).
std::string decode_text(std::string_view bytes, TextEncoding encoding);

// The charset label of `encoding` for a Content-Type ("utf-8", "utf-16le", "windows-1252") and
// its name for people ("UTF-16, little-endian").
std::string_view charset_label(TextEncoding encoding);
std::string_view encoding_name(TextEncoding encoding);

// True for the names of images a browser shows: PNG, JPEG, GIF, WebP, AVIF, BMP, ICO and SVG.
bool is_previewable_image_name(std::string_view file_name);

}  // namespace pelk
