#pragma once
// The read side of extraction: a thread of its own inflates a gzip file (isa-l, about twice
// zlib's speed) into a few fixed buffers that libarchive reads through a callback, so inflating
// overlaps writing the files and memory stays the same whatever the archive's size. Only the
// first gzip member is ever read; what follows it is ignored.

#include <archive.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>

namespace pelk {

class GzipFileSource {
 public:
  static constexpr std::size_t kInputSize = 128 * 1024;
  static constexpr std::size_t kChunkSize = 256 * 1024;
  static constexpr std::size_t kChunkCount = 4;  // one being filled, one read by libarchive, two queued

  // Starts inflating the open file `fd`, which must outlive the object; the file is not closed.
  explicit GzipFileSource(int fd);
  ~GzipFileSource();
  GzipFileSource(const GzipFileSource&) = delete;
  GzipFileSource& operator=(const GzipFileSource&) = delete;

  // False when no thread could be started; nothing can be read then.
  bool initialized() const { return initialized_; }
  // Why the stream ended early: damaged_gzip, or the system's error reading the file.
  std::error_code error() const;

  // libarchive's read callback, with the source as its client data. The buffer handed out stays
  // valid until the next call; 0 at the end of the first gzip member, -1 after an error().
  static la_ssize_t read_callback(struct archive*, void* self, const void** buffer);

 private:
  struct Chunk {
    std::array<unsigned char, kChunkSize> bytes;
    std::size_t size = 0;
  };

  // A first-in first-out list of at most kChunkCount buffers that never allocates.
  class ChunkQueue {
   public:
    bool empty() const { return count_ == 0; }
    void push(Chunk* chunk) { slots_[(first_ + count_++) % kChunkCount] = chunk; }
    Chunk* pop() {
      Chunk* chunk = slots_[first_];
      first_ = (first_ + 1) % kChunkCount;
      --count_;
      return chunk;
    }

   private:
    std::array<Chunk*, kChunkCount> slots_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  };

  la_ssize_t read(const void** buffer);
  Chunk* take_free_chunk();
  void hand_over(Chunk* chunk);
  void finish(std::error_code error);
  void inflate_all();
  void inflate_until_end();

  int fd_;
  bool initialized_ = false;
  std::array<Chunk, kChunkCount> chunks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ChunkQueue free_;
  ChunkQueue filled_;
  Chunk* lent_ = nullptr;
  bool finished_ = false;
  bool stopping_ = false;
  std::error_code error_;
  std::thread worker_;  // started once everything above is in place, joined before it goes
};

}  // namespace pelk
