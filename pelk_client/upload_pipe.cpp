#include "pelk_client/upload_pipe.h"

#include <algorithm>

namespace pelk::client {

std::error_code UploadPipe::write(const char* data, std::size_t size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || pieces_.size() < max_pieces_; });
  if (closed_) return std::make_error_code(std::errc::operation_canceled);
  pieces_.emplace_back(data, size);
  changed_.notify_all();
  return {};
}

void UploadPipe::finish(std::error_code error) {
  std::lock_guard lock(mutex_);
  finished_ = true;
  error_ = error;
  changed_.notify_all();
}

std::optional<std::size_t> UploadPipe::read(char* buffer, std::size_t size) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pieces_.empty() || finished_; });
  if (error_) return std::nullopt;  // a broken archive is not worth sending further
  if (pieces_.empty()) return 0;
  std::size_t copied = 0;
  while (copied < size && !pieces_.empty()) {
    const std::string& front = pieces_.front();
    std::size_t bytes = std::min(size - copied, front.size() - front_offset_);
    std::copy_n(front.data() + front_offset_, bytes, buffer + copied);
    copied += bytes;
    front_offset_ += bytes;
    if (front_offset_ == front.size()) {
      pieces_.pop_front();
      front_offset_ = 0;
    }
  }
  changed_.notify_all();
  return copied;
}

void UploadPipe::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pieces_.clear();
  front_offset_ = 0;
  changed_.notify_all();
}

std::error_code UploadPipe::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace pelk::client
