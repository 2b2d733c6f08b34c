#pragma once
// Byte counts and rates as a person writes them on the command line: "1048576", "512k", "2M",
// "1G" (powers of 1024; "KiB", "MiB", "GiB" and "B" accepted after the number too).

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelk::client {

// The count, or nothing for text that is not one, or for a count past 2^63 - 1 (what libcurl's
// signed 64-bit sizes and rates can hold).
[[nodiscard]] std::optional<std::uint64_t> parse_byte_count(std::string_view text);

}  // namespace pelk::client
