#include "archive/inflate_thread.h"

#include "archive/archive_error.h"

#include <unistd.h>
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>
#include <new>

namespace pelk {

GzipFileSource::GzipFileSource(int fd) : fd_(fd) {
  for (auto& chunk : chunks_) free_.push(&chunk);
  try {
    worker_ = std::thread([this] { inflate_all(); });
    initialized_ = true;
  } catch (const std::system_error&) {
    initialized_ = false;  // no thread to be had: reported as out of memory
  }
}

GzipFileSource::~GzipFileSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::error_code GzipFileSource::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

la_ssize_t GzipFileSource::read_callback(struct archive*, void* self, const void** buffer) {
  return static_cast<GzipFileSource*>(self)->read(buffer);
}

// libarchive may use the buffer it got last until it asks for the next one: only then is that
// one given back to the inflater.
la_ssize_t GzipFileSource::read(const void** buffer) {
  std::unique_lock lock(mutex_);
  if (lent_ != nullptr) {
    free_.push(lent_);
    lent_ = nullptr;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return !filled_.empty() || finished_; });
  if (filled_.empty()) return error_ ? -1 : 0;
  lent_ = filled_.pop();
  *buffer = lent_->bytes.data();
  return static_cast<la_ssize_t>(lent_->size);
}

// Waits for a free buffer; none when the reader has gone away.
GzipFileSource::Chunk* GzipFileSource::take_free_chunk() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !free_.empty() || stopping_; });
  if (stopping_) return nullptr;
  return free_.pop();
}

void GzipFileSource::hand_over(Chunk* chunk) {
  {
    std::lock_guard lock(mutex_);
    filled_.push(chunk);
  }
  changed_.notify_all();
}

void GzipFileSource::finish(std::error_code error) {
  {
    std::lock_guard lock(mutex_);
    error_ = error;
    finished_ = true;
  }
  changed_.notify_all();
}

void GzipFileSource::inflate_all() {
  try {
    inflate_until_end();
  } catch (const std::bad_alloc&) {
    finish(errno_code(ENOMEM));
  }
}

void GzipFileSource::inflate_until_end() {
  auto state = std::make_unique<inflate_state>();
  auto input = std::make_unique<std::array<unsigned char, kInputSize>>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP;  // parses the gzip header and checks CRC and length at the end
  for (;;) {
    Chunk* chunk = take_free_chunk();
    if (chunk == nullptr) return;
    state->next_out = chunk->bytes.data();
    state->avail_out = static_cast<std::uint32_t>(chunk->bytes.size());
    bool ended = false;
    while (state->avail_out != 0) {
      if (state->avail_in == 0) {
        ssize_t got;
        do {
          got = ::read(fd_, input->data(), input->size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return finish(errno_code());
        if (got == 0) return finish(make_error_code(ArchiveErrc::damaged_gzip));  // truncated
        state->next_in = input->data();
        state->avail_in = static_cast<std::uint32_t>(got);
      }
      if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return finish(make_error_code(ArchiveErrc::damaged_gzip));
      if (state->block_state == ISAL_BLOCK_FINISH) {
        ended = true;  // what follows the first member is never read
        break;
      }
    }
    chunk->size = chunk->bytes.size() - state->avail_out;
    if (chunk->size != 0) {
      hand_over(chunk);
    } else {
      std::lock_guard lock(mutex_);
      free_.push(chunk);
    }
    if (ended) return finish({});
  }
}

}  // namespace pelk
