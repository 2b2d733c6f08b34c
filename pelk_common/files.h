#pragma once
// Small POSIX file helpers shared by the server's modules: a descriptor and a directory listing
// that close themselves, and reading a whole file with the operating system's error.

#include <dirent.h>

#include <cerrno>

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace pelk {

// Owns an open file descriptor (or -1) and closes it with the object.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it; the object holds none afterwards.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An open directory listing, closed with the handle.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// The system error `value` (by default the current errno) as a std::error_code.
inline std::error_code errno_code(int value = errno) { return {value, std::system_category()}; }

// The operating system's description of an error number, in the form the log lines use:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The whole content of the file at `path`, read through its own descriptor. A file of more than
// `max_size` bytes fails with EFBIG, having read at most one buffer past the bound. The file is
// opened without blocking, so a FIFO put in its place reads as empty instead of waiting for a writer.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(
    const std::string& path, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// The same for `name` relative to the open directory `directory_fd`: a caller that reads several
// files of one directory walks the directory's path once.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file_at(
    int directory_fd, const char* name, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// Writes `content` as the whole of the file at `path` (made with mode 0666 less the umask, or cut
// to nothing), and fsyncs it unless `flush` is false. Fails with the system's error; what was
// written stays.
[[nodiscard]] std::error_code write_whole_file(const std::string& path, std::string_view content, bool flush = true);

// The entry `path` below the open directory `directory_fd` as an O_PATH descriptor, no symbolic
// link followed on the way or at its end, never above the directory (openat2 RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); an invalid descriptor, errno set, when it cannot be opened so.
FileDescriptor open_path_beneath(int directory_fd, const std::string& path);

}  // namespace pelk
