#include "store/package_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pelk::store {
namespace {

// One attempt that does not wait: 0, or the errno of the failure (EWOULDBLOCK when held elsewhere).
int try_lock(int fd, PackageLock::Mode mode) {
  int operation = (mode == PackageLock::Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::expected<PackageLock, std::error_code> PackageLock::acquire(const std::string& directory, Mode mode,
                                                                 std::chrono::milliseconds timeout) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_code());
  // flock cannot wait with a deadline: poll with a growing pause, short at first so that a lock
  // released quickly (the usual case) is taken quickly.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int failure = try_lock(fd.get(), mode);
    if (failure == 0) return PackageLock(std::move(fd));
    if (failure != EWOULDBLOCK) return std::unexpected(errno_code(failure));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

std::expected<PackageLock, std::error_code> PackageLock::try_acquire(const std::string& directory, Mode mode) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_code());
  int failure = try_lock(fd.get(), mode);
  if (failure == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (failure != 0) return std::unexpected(errno_code(failure));
  return PackageLock(std::move(fd));
}

}  // namespace pelk::store
