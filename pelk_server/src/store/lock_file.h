#pragma once
// Locks that hold across hosts sharing one file system. Every lock the store takes is a flock on a
// regular file opened for writing: a lock on a directory may never leave the local kernel (under
// FUSE it does not), and where locks are byte ranges underneath (NFSv4 maps flock onto them) an
// exclusive lock needs a file open for writing. A holder that dies loses its locks with its files.

#include "pelk_common/files.h"

#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

// Opens the regular file `path` for reading and writing, creating it (mode 0666 less the umask)
// when missing; never follows a link. Fails with the system's error (ENOENT when the directory
// is missing, ELOOP for a link, EISDIR for a directory).
[[nodiscard]] std::expected<FileDescriptor, std::error_code> open_lock_file(const std::string& path);

// One flock attempt that does not wait: 0, or the errno of the failure (EWOULDBLOCK when the
// lock is held elsewhere). `operation` is LOCK_SH or LOCK_EX; LOCK_NB is added.
int try_flock(int fd, int operation);

// Waits for the flock without a deadline: 0, or the errno of the failure.
int wait_flock(int fd, int operation);

}  // namespace pelk::store
