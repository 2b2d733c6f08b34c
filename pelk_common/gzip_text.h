#pragma once
// One-shot gzip of a text held in memory (a page, a static file, a stored manifest), and back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk {

// `text` as one gzip member at zlib's `level` (1 fastest to 9 smallest; the default 6 unless
// given); none when zlib fails (out of memory).
std::optional<std::string> gzip_text(std::string_view text, int level = -1);

// The text of the gzip member `data`, at most `limit` bytes. Fails with EBADMSG when the member is
// damaged, cut short or holds more than `limit` bytes, and with ENOMEM when zlib cannot start.
std::expected<std::string, std::error_code> gunzip_text(std::string_view data, std::uint64_t limit);

}  // namespace pelk
