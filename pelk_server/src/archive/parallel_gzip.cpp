#include "archive/parallel_gzip.h"

#include "archive/archive_error.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pelk {
namespace {

constexpr std::size_t kDictionarySize = 32 * 1024;  // deflate's window
constexpr std::array<unsigned char, 10> kGzipHeader = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};

}  // namespace

ParallelGzipWriter::ParallelGzipWriter(GzipSink sink, unsigned threads, const std::atomic<bool>* stop,
                                       std::size_t block_size)
    : sink_(std::move(sink)), stop_(stop), block_size_(std::max<std::size_t>(block_size, 1)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Two blocks per thread deflate or wait, one more fills.
  blocks_.resize(2 * static_cast<std::size_t>(threads) + 1);
  for (auto& each : blocks_) {
    each.input = std::make_unique_for_overwrite<unsigned char[]>(kDictionarySize + block_size_);
  }
  piece_.reserve(kOutputPieceSize);
  piece_.assign(kGzipHeader.begin(), kGzipHeader.end());
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error& error) {
    fail(error.code());  // the threads that started are stopped by the destructor
  }
}

ParallelGzipWriter::~ParallelGzipWriter() {
  cancelled_ = true;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool ParallelGzipWriter::cancelled() const {
  return cancelled_.load(std::memory_order_relaxed) || (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
}

std::error_code ParallelGzipWriter::fail(std::error_code error) {
  if (!error_) error_ = error;
  cancelled_ = true;  // the threads skip the blocks still queued
  return error_;
}

std::error_code ParallelGzipWriter::append(const void* data, std::size_t size) {
  if (error_) return error_;
  if (finished_) return fail(errno_code(EINVAL));
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    return fail(std::make_error_code(std::errc::operation_canceled));
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    Block& filling = block(submitted_);
    if (filling.data_size == block_size_) {
      // Only now is the full block known not to be the last one.
      submit(false);
      if (auto error = start_next_block()) return fail(error);
      continue;
    }
    std::size_t taken = std::min(size, block_size_ - filling.data_size);
    std::memcpy(filling.input.get() + filling.dictionary_size + filling.data_size, bytes, taken);
    filling.data_size += taken;
    bytes += taken;
    size -= taken;
  }
  return {};
}

std::error_code ParallelGzipWriter::finish() {
  if (error_) return error_;
  if (finished_) return fail(errno_code(EINVAL));
  finished_ = true;
  submit(true);
  while (emitted_ < submitted_) {
    if (auto error = emit_next(true)) return fail(error);
  }
  std::array<unsigned char, 8> trailer{};
  for (std::size_t i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(total_in_ >> (8 * i));  // the length modulo 2^32
  }
  if (auto error = write_out(trailer.data(), trailer.size())) return fail(error);
  if (auto error = sink_(piece_.data(), piece_.size())) return fail(error);
  piece_.clear();
  return {};
}

void ParallelGzipWriter::submit(bool last) {
  block(submitted_).last = last;
  {
    std::lock_guard lock(mutex_);
    ++submitted_;
  }
  work_ready_.notify_one();
}

// Makes block(submitted_) ready to fill, with the input's last 32 KiB as its dictionary. Writes
// out the blocks that are done, and waits for the oldest when every block is in flight.
std::error_code ParallelGzipWriter::start_next_block() {
  while (emitted_ < submitted_) {
    bool all_in_flight = submitted_ - emitted_ == blocks_.size();
    std::size_t before = emitted_;
    if (auto error = emit_next(all_in_flight)) return error;
    if (emitted_ == before) break;  // the oldest is still being deflated and a block is free
  }
  const Block& previous = block(submitted_ - 1);
  Block& next = block(submitted_);
  std::size_t previous_size = previous.dictionary_size + previous.data_size;
  next.dictionary_size = std::min(kDictionarySize, previous_size);
  std::memcpy(next.input.get(), previous.input.get() + previous_size - next.dictionary_size, next.dictionary_size);
  next.data_size = 0;
  return {};
}

// Writes out block(emitted_) when it is done, waiting for it if `wait`. Without `wait`, a block
// not yet done is left and nothing happens (emitted_ stays).
std::error_code ParallelGzipWriter::emit_next(bool wait) {
  Block& oldest = block(emitted_);
  {
    std::unique_lock lock(mutex_);
    if (wait) {
      block_done_.wait(lock, [&] { return oldest.done; });
    } else if (!oldest.done) {
      return {};
    }
    oldest.done = false;
  }
  ++emitted_;
  if (oldest.error) return oldest.error;
  if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
    return std::make_error_code(std::errc::operation_canceled);
  }
  crc_ = ::crc32_combine(crc_, oldest.crc, static_cast<z_off_t>(oldest.data_size));
  total_in_ += oldest.data_size;
  return write_out(oldest.output.data(), oldest.output_size);
}

std::error_code ParallelGzipWriter::write_out(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    std::size_t taken = std::min(size, kOutputPieceSize - piece_.size());
    piece_.insert(piece_.end(), bytes, bytes + taken);
    bytes += taken;
    size -= taken;
    if (piece_.size() == kOutputPieceSize) {
      if (auto error = sink_(piece_.data(), piece_.size())) return error;
      piece_.clear();
    }
  }
  return {};
}

void ParallelGzipWriter::work() {
  z_stream stream{};
  // Raw deflate: the gzip header and trailer are written once around all blocks.
  bool ready = ::deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  for (;;) {
    std::size_t sequence;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return shutting_down_ || taken_ < submitted_; });
      if (shutting_down_) break;
      sequence = taken_++;
    }
    Block& job = block(sequence);
    std::error_code error;
    if (cancelled()) {
      error = std::make_error_code(std::errc::operation_canceled);
    } else if (!ready) {
      error = errno_code(ENOMEM);
    } else {
      error = deflate_block(stream, job);
    }
    {
      std::lock_guard lock(mutex_);
      job.error = error;
      job.done = true;
    }
    block_done_.notify_one();
  }
  if (ready) ::deflateEnd(&stream);
}

// Deflates the block's data after its dictionary. A block but the last ends with a sync flush (an
// empty stored block), so the next block's stream starts on a byte and the joined blocks form one
// deflate stream whose last block is the only one marked final.
std::error_code ParallelGzipWriter::deflate_block(z_stream& stream, Block& block) {
  if (::deflateReset(&stream) != Z_OK) return errno_code(EIO);
  if (block.dictionary_size > 0 &&
      ::deflateSetDictionary(&stream, block.input.get(), static_cast<uInt>(block.dictionary_size)) != Z_OK) {
    return errno_code(EIO);
  }
  unsigned char* data = block.input.get() + block.dictionary_size;
  block.crc = ::crc32(0, data, static_cast<uInt>(block.data_size));
  std::size_t bound = ::deflateBound(&stream, static_cast<uLong>(block.data_size)) + 16;  // + the flush's marker
  if (block.output.size() < bound) block.output.resize(bound);
  stream.next_in = data;
  stream.avail_in = static_cast<uInt>(block.data_size);
  stream.next_out = block.output.data();
  stream.avail_out = static_cast<uInt>(block.output.size());
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    int result = ::deflate(&stream, flush);
    if (result == Z_STREAM_ERROR) return errno_code(EIO);
    if (block.last ? result == Z_STREAM_END : (stream.avail_in == 0 && stream.avail_out != 0)) break;
    if (stream.avail_out == 0) {  // past the bound: cannot happen, but never overrun
      std::size_t used = block.output.size();
      block.output.resize(used + 64 * 1024);
      stream.next_out = block.output.data() + used;
      stream.avail_out = static_cast<uInt>(block.output.size() - used);
    }
  }
  block.output_size = block.output.size() - stream.avail_out;
  return {};
}

}  // namespace pelk
