#pragma once
// PackageLock: an advisory lock (flock) on a package, held for the life of the object. Pushes to
// one package, and a push against a sweep, exclude each other through it. It is taken on the
// package directory's lock file (".package-lock", see lock_file.h), never on the directory, so
// that it holds between hosts sharing the data directory. flock locks belong to the open file, so
// two requests of one process exclude each other as two processes do.

#include "pelk_common/files.h"

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

class PackageLock {
 public:
  enum class Mode { shared, exclusive };

  // Waits at most `timeout` for the lock of the package directory `directory` (its lock file is
  // made when missing). Fails with std::errc::timed_out when it was not granted in time, and with
  // the system's error when the lock file cannot be opened or locked (ENOENT when the directory
  // is missing); nothing is held then.
  [[nodiscard]] static std::expected<PackageLock, std::error_code> acquire(const std::string& directory, Mode mode,
                                                                           std::chrono::milliseconds timeout);

  // Takes the lock only when it is free at once; else fails with
  // std::errc::resource_unavailable_try_again.
  [[nodiscard]] static std::expected<PackageLock, std::error_code> try_acquire(const std::string& directory,
                                                                               Mode mode);

  PackageLock(PackageLock&&) noexcept = default;
  PackageLock& operator=(PackageLock&&) noexcept = default;

 private:
  explicit PackageLock(FileDescriptor lock_file) : lock_file_(std::move(lock_file)) {}
  FileDescriptor lock_file_;  // closing it releases the lock
};

}  // namespace pelk::store
