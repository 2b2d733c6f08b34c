#pragma once
// The write side's compressor: zlib at level 6 into memory, with a fixed gzip header (no time,
// OS byte 255), so the same input always gives the same bytes.

#include <zlib.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <system_error>

namespace pelk {

class GzipBuffer {
 public:
  GzipBuffer();
  ~GzipBuffer();
  GzipBuffer(const GzipBuffer&) = delete;
  GzipBuffer& operator=(const GzipBuffer&) = delete;

  // False when zlib could not be set up (out of memory); nothing may be appended then.
  bool initialized() const { return initialized_; }

  std::error_code append(const void* data, std::size_t size);
  // Ends the stream; append() may not be called after it.
  std::error_code finish();

  // The whole compressed stream in one string. Pieces are released as they are copied, so the
  // archive is held about once, not twice as a growing string's reallocations would.
  std::string take();

 private:
  std::error_code run(const void* data, std::size_t size, int flush);
  void collect(const char* data, std::size_t size);

  static constexpr std::size_t kPieceSize = 1 << 20;
  z_stream stream_{};
  gz_header header_{};  // zlib keeps a pointer to it until the header is written
  bool initialized_ = false;
  std::array<unsigned char, 64 * 1024> chunk_{};
  std::deque<std::string> pieces_;
};

}  // namespace pelk
