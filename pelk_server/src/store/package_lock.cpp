/*
 * Takes a package's flock, either polling up to a deadline or trying once. Each call opens the
 * lock file anew and so contends through its own open file; on failure that descriptor closes and
 * nothing stays held.
 */
#include "store/package_lock.h"

#include "package/data_layout.h"
#include "store/lock_file.h"
#include "store/private_names.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace pelk::store {
namespace {

int package_lock_operation(PackageLock::Mode mode) { return mode == PackageLock::Mode::shared ? LOCK_SH : LOCK_EX; }

}  // namespace

std::expected<PackageLock, std::error_code> PackageLock::acquire(const std::string& directory, Mode mode,
                                                                 std::chrono::milliseconds timeout) {
  auto file = open_lock_file(join_path(directory, kPackageLockName));
  if (!file) return std::unexpected(file.error());
  // flock cannot wait with a deadline: poll with a growing pause, short at first so that a lock
  // released quickly (the usual case) is taken quickly.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    // Tried before the deadline is checked, so a zero timeout still gets one attempt.
    int failure = try_flock(file->get(), package_lock_operation(mode));
    if (failure == 0) return PackageLock(std::move(*file));
    if (failure != EWOULDBLOCK) return std::unexpected(errno_code(failure));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
    // The cap ends the last sleep at about the deadline, and one more attempt follows before
    // timed_out.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Pauses double from 200 us to 12.8 ms, then stay at 20 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

std::expected<PackageLock, std::error_code> PackageLock::try_acquire(const std::string& directory, Mode mode) {
  auto file = open_lock_file(join_path(directory, kPackageLockName));
  if (!file) return std::unexpected(file.error());
  int failure = try_flock(file->get(), package_lock_operation(mode));
  // A busy lock gets its own error: the object collector retries on it and gives up on others.
  if (failure == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  if (failure != 0) return std::unexpected(errno_code(failure));
  return PackageLock(std::move(*file));
}

}  // namespace pelk::store
