#pragma once
// The write side's tar format: GNU headers of our own, with long names and link targets ('L',
// 'K') and old-GNU sparse maps ('S', extension blocks past four extents), which libarchive's
// writer does not make. Numbers that do not fit octal are written in GNU base-256.

#include "archive/parallel_gzip.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace pelk {

inline constexpr std::size_t kTarBlockSize = 512;

// Writes `value` into the header field of `width` bytes at `field`: octal digits and a terminating
// NUL when it fits, else GNU base-256 (two's complement, big-endian, first byte 0x80 or 0xff).
void put_number(char* field, std::size_t width, std::int64_t value);

// A range of a sparse file that holds data.
struct Extent {
  std::int64_t offset;
  std::int64_t length;
};

struct MemberHeader {
  std::string name;
  char type = '0';  // '0' file, '2' symbolic link, '3'/'4' devices, '5' directory, '6' FIFO, 'S' sparse
  struct stat status {};  // mode, owner, time, device numbers; a sparse member's full size
  std::int64_t size = 0;  // bytes of data that follow the header
  std::string link_target;
  std::vector<Extent> sparse_map;  // type 'S' only
};

// Writes members into `out`: write_member, then the member's data with write_data and end_data;
// end_archive once after the last member.
class TarWriter {
 public:
  explicit TarWriter(ParallelGzipWriter& out) : out_(out) {}

  std::error_code write_member(const MemberHeader& member);
  std::error_code write_data(const void* data, std::size_t size);
  // Pads the member's data to a whole block.
  std::error_code end_data();
  std::error_code end_archive();

 private:
  std::error_code write_long_text(char type, const std::string& text);

  ParallelGzipWriter& out_;
  std::uint64_t written_in_member_ = 0;
};

}  // namespace pelk
