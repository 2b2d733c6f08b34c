#pragma once
// Bounds on what one archive may make on disk. Going over one fails the extraction like a damaged
// archive does, before the byte that would pass it is written. What counts is what is written,
// whatever the headers claim: data, and the holes of sparse files by the size they give the file
// (holes take no disk space: the ratio bound counts data only). A member that claims more than is
// left fails at once; a skipped member counts as declared.

#include <cstdint>

namespace pelk {

inline constexpr std::uint64_t kDefaultRememberedBytes = 32ull << 20;

struct ArchiveLimits {
  std::uint64_t max_total_bytes = 16ull << 30;  // bytes unpacked, holes included
  std::uint64_t max_members = 1'000'000;        // tar headers, skipped members included
  std::uint64_t max_path_length = 4096;         // bytes of a member's path or link target
  std::uint64_t max_ratio = 200;                // data bytes unpacked per byte of the compressed archive,
  std::uint64_t ratio_floor = 64ull << 20;      // but any archive may unpack this many (small ones are harmless)
  // A pack's memory for the names of files that can appear again (stored once, then as hard
  // links); past it, later appearances are stored whole. 0 stores every appearance whole.
  std::uint64_t max_remembered_bytes = kDefaultRememberedBytes;
};

}  // namespace pelk
