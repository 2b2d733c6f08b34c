#pragma once
// PushUpload: the body of a push, written into a temporary file of the package directory while it
// arrives, so that receiving it needs no package lock. The file has no name (where the file system
// allows), so a process that dies leaves nothing behind; elsewhere it has a private name and a
// flock that tells a sweep it is in use. Only replace_snapshot, under the lock, turns it into the
// package's upload.tar.gz; a body that never gets there is removed with the object.

#include "pelk_common/files.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk::store {

class PushUpload {
 public:
  // Creates the temporary file in the package directory of `name`. Fails with EINVAL for an
  // invalid name and with the system's error when the file cannot be made (no such package).
  [[nodiscard]] static std::expected<PushUpload, std::error_code> open(std::string_view name);

  PushUpload(PushUpload&& other) noexcept;
  PushUpload& operator=(PushUpload&&) = delete;
  ~PushUpload();  // removes the temporary file unless it was committed

  // Appends bytes of the body; the error is the system's.
  [[nodiscard]] std::error_code write(const char* data, std::size_t size);

  const std::string& package_name() const { return name_; }

  // Gives the bytes received the name `upload_path`, replacing an earlier upload; the object is
  // done with afterwards, whatever the result. The store's business: called under the package lock.
  [[nodiscard]] std::error_code commit(const std::string& upload_path);

 private:
  PushUpload(std::string name, std::string location, FileDescriptor file, bool unnamed);

  std::string name_;
  std::string location_;  // unnamed: the package directory; else the file's private path
  FileDescriptor file_;
  bool unnamed_ = false;
  bool done_ = false;  // committed or moved from: nothing to remove
};

}  // namespace pelk::store
