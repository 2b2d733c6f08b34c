#pragma once
// PackageLock: an advisory lock (flock) on a package directory, held for the life of the object.
// Pushes to one package, and a push against a pull, exclude each other through it. flock locks
// belong to the open file, so two requests of one process exclude each other as two processes do.

#include "pelk_common/files.h"

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

class PackageLock {
 public:
  enum class Mode { shared, exclusive };

  // Waits at most `timeout` for the lock on `directory`. Fails with std::errc::timed_out when it
  // was not granted in time, and with the system's error when the directory cannot be opened or
  // locked; nothing is held then.
  [[nodiscard]] static std::expected<PackageLock, std::error_code> acquire(const std::string& directory, Mode mode,
                                                                           std::chrono::milliseconds timeout);

  // Takes the lock only when it is free at once; else fails with
  // std::errc::resource_unavailable_try_again.
  [[nodiscard]] static std::expected<PackageLock, std::error_code> try_acquire(const std::string& directory,
                                                                               Mode mode);

  PackageLock(PackageLock&&) noexcept = default;
  PackageLock& operator=(PackageLock&&) noexcept = default;

 private:
  explicit PackageLock(FileDescriptor directory) : directory_(std::move(directory)) {}
  FileDescriptor directory_;  // closing it releases the lock
};

}  // namespace pelk::store
