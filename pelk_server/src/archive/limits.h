#pragma once
// Bounds on what one archive may make on disk. Going over one fails the extraction like a
// damaged archive does. Every member's declared size counts, also for members that are skipped.

#include <cstdint>

namespace pelk {

struct ArchiveLimits {
  std::uint64_t max_total_bytes = 16ull << 30;  // sum of member sizes (sparse: their full size)
  std::uint64_t max_members = 1'000'000;        // tar headers, skipped members included
  std::uint64_t max_path_length = 4096;         // bytes of a member's path or link target
};

}  // namespace pelk
