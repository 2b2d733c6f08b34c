#pragma once
// The bytes of a gzip stream, for tests that check what a compressed answer holds. A stream that
// does not decompress whole fails the calling test.

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace pelk::test {

inline std::string gunzip(std::string_view compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[4096];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END) << "not one whole gzip stream";
  inflateEnd(&stream);
  return out;
}

}  // namespace pelk::test
