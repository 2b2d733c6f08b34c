#pragma once
// The hand-over between the thread that makes an archive and the thread that sends it: pieces go
// in on one side and are read out as a byte stream on the other, with at most a fixed number of
// pieces held, so a slow network holds up the packer instead of filling memory. Either side may
// end the stream early: the writer with an error, the reader by closing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace pelk::client {

class UploadPipe {
 public:
  explicit UploadPipe(std::size_t max_pieces = 32) : max_pieces_(max_pieces) {}

  // Writer side. Blocks while the pipe is full; operation_canceled once the reader has closed.
  [[nodiscard]] std::error_code write(const char* data, std::size_t size);
  // Ends the stream: after what was written, the reader sees the end (no error) or the error.
  void finish(std::error_code error = {});

  // Reader side. Copies up to `size` bytes, waiting for data; 0 at a clean end; nothing (nullopt)
  // once the writer has finished with an error, even with pieces left (see error()).
  std::optional<std::size_t> read(char* buffer, std::size_t size);
  // The reader will take nothing more: a waiting writer is released.
  void close();

  std::error_code error() const;

 private:
  const std::size_t max_pieces_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  std::size_t front_offset_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  std::error_code error_;
};

}  // namespace pelk::client
