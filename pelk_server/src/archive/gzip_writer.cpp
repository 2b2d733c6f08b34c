#include "archive/gzip_writer.h"

#include "archive/archive_error.h"

#include <algorithm>
#include <cstring>

namespace pelk {

GzipBuffer::GzipBuffer() {
  initialized_ = ::deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  header_.time = 0;
  header_.os = 255;
  if (initialized_) initialized_ = ::deflateSetHeader(&stream_, &header_) == Z_OK;
}

GzipBuffer::~GzipBuffer() {
  if (initialized_) ::deflateEnd(&stream_);
}

std::error_code GzipBuffer::append(const void* data, std::size_t size) { return run(data, size, Z_NO_FLUSH); }

std::error_code GzipBuffer::finish() { return run(nullptr, 0, Z_FINISH); }

std::string GzipBuffer::take() {
  std::size_t total = 0;
  for (const auto& piece : pieces_) total += piece.size();
  std::string whole;
  whole.resize_and_overwrite(total, [this](char* out, std::size_t size) {
    std::size_t at = 0;
    while (!pieces_.empty()) {
      std::memcpy(out + at, pieces_.front().data(), pieces_.front().size());
      at += pieces_.front().size();
      pieces_.pop_front();
    }
    return size;
  });
  return whole;
}

std::error_code GzipBuffer::run(const void* data, std::size_t size, int flush) {
  stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream_.avail_in = static_cast<uInt>(size);
  for (;;) {
    stream_.next_out = chunk_.data();
    stream_.avail_out = static_cast<uInt>(chunk_.size());
    int result = ::deflate(&stream_, flush);
    if (result == Z_STREAM_ERROR) return errno_code(EIO);
    collect(reinterpret_cast<const char*>(chunk_.data()), chunk_.size() - stream_.avail_out);
    if (flush == Z_FINISH ? result == Z_STREAM_END : (stream_.avail_out != 0 && stream_.avail_in == 0)) break;
  }
  return {};
}

void GzipBuffer::collect(const char* data, std::size_t size) {
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size() == kPieceSize) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPieceSize);
    }
    std::size_t taken = std::min(size, kPieceSize - pieces_.back().size());
    pieces_.back().append(data, taken);
    data += taken;
    size -= taken;
  }
}

}  // namespace pelk
