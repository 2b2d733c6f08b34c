#pragma once
// The write side's compressor: one gzip member deflated on several threads. The input is cut into
// blocks of a fixed size, each deflated at level 6 on its own with the 32 KiB of input before it as
// a preset dictionary, and the blocks are joined in order, so the bytes depend only on the input
// and the block size, never on the number of threads or their timing. Fixed header: no time, OS 255.

#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace pelk {

// Receives the compressed stream in order; an error it returns stops the writer and is returned.
using GzipSink = std::function<std::error_code(const char* data, std::size_t size)>;

// Memory is bounded: two blocks per thread are in flight, and append() waits while they are all
// taken. The sink is called on the thread that calls append() and finish(), with pieces of
// kOutputPieceSize bytes but the last. After a failure every call returns the first error.
class ParallelGzipWriter {
 public:
  static constexpr std::size_t kDefaultBlockSize = 128 * 1024;
  static constexpr std::size_t kOutputPieceSize = 64 * 1024;

  // `threads` 0 means one per core. `stop` (may be null) ends the writing with operation_canceled
  // once it is set; it is polled by every call and before every block.
  explicit ParallelGzipWriter(GzipSink sink, unsigned threads = 0, const std::atomic<bool>* stop = nullptr,
                              std::size_t block_size = kDefaultBlockSize);
  // Stops the threads without writing anything more; a block being deflated is finished first.
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  [[nodiscard]] std::error_code append(const void* data, std::size_t size);
  // Deflates what is left, writes the trailer and hands the last piece to the sink. Nothing may
  // be appended after it.
  [[nodiscard]] std::error_code finish();

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> input;  // the dictionary, then the block's data
    std::size_t dictionary_size = 0;
    std::size_t data_size = 0;
    bool last = false;
    std::vector<unsigned char> output;
    std::size_t output_size = 0;
    uLong crc = 0;  // of the data only
    std::error_code error;
    bool done = false;
  };

  Block& block(std::size_t sequence) { return blocks_[sequence % blocks_.size()]; }
  bool cancelled() const;
  std::error_code fail(std::error_code error);
  void submit(bool last);
  std::error_code start_next_block();
  std::error_code emit_next(bool wait);
  std::error_code write_out(const void* data, std::size_t size);
  void work();
  static std::error_code deflate_block(z_stream& stream, Block& block);

  GzipSink sink_;
  const std::atomic<bool>* stop_;
  const std::size_t block_size_;
  std::vector<Block> blocks_;
  std::vector<char> piece_;
  std::size_t emitted_ = 0;  // blocks written out
  uLong crc_ = 0;
  std::uint64_t total_in_ = 0;
  std::error_code error_;
  bool finished_ = false;

  // Below: shared with the threads. Blocks are numbered in input order; block(n) for n in
  // [emitted_, submitted_) belongs to the threads until it is done; block(submitted_) is filling.
  // The other fields of a block are handed over through `done` and submitted_, under the mutex.
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  std::size_t submitted_ = 0;
  std::size_t taken_ = 0;
  bool shutting_down_ = false;
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> threads_;
};

}  // namespace pelk
