/*
 * Opens lock files and wraps flock so that an interrupting signal means another try, not a
 * failure.
 */
#include "store/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace pelk::store {

std::expected<FileDescriptor, std::error_code> open_lock_file(const std::string& path) {
  // Without O_CLOEXEC a program started by exec would inherit the open file and keep its flock
  // alive.
  FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) return std::unexpected(errno_code());
  return file;
}

int try_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int wait_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace pelk::store
