#pragma once
// Binary byte units for test tables of sizes.

#include <cstdint>

namespace pelk::test {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = KiB * 1024;
inline constexpr std::uint64_t GiB = MiB * 1024;

}  // namespace pelk::test
