#include "store/push_upload.h"

#include "package/model.h"
#include "store/lock_file.h"
#include "store/private_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace pelk::store {
std::expected<PushUpload, std::error_code> PushUpload::open(std::string_view name) {
  if (!is_valid_package_name(name)) return std::unexpected(errno_code(EINVAL));
  const std::string directory = package_dir(name);
  // An unnamed file first: if the process dies, the kernel frees it and nothing is left to sweep.
  FileDescriptor unnamed(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (unnamed.valid()) return PushUpload(std::string(name), directory, std::move(unnamed), true);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno_code());
  // File systems without unnamed files: a private name, flock'ed so a sweep leaves it alone.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = join_path(directory, random_name(kUploadTempPrefix));
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.valid()) {
      (void)try_flock(file.get(), LOCK_EX);  // open for writing: a byte-range lock underneath works too
      return PushUpload(std::string(name), std::move(path), std::move(file), false);
    }
    if (errno != EEXIST) return std::unexpected(errno_code());
  }
  return std::unexpected(errno_code(EEXIST));
}

PushUpload::PushUpload(std::string name, std::string location, FileDescriptor file, bool unnamed)
    : name_(std::move(name)), location_(std::move(location)), file_(std::move(file)), unnamed_(unnamed) {}

PushUpload::PushUpload(PushUpload&& other) noexcept
    : name_(std::move(other.name_)),
      location_(std::move(other.location_)),
      file_(std::move(other.file_)),
      unnamed_(other.unnamed_),
      done_(std::exchange(other.done_, true)) {}

PushUpload::~PushUpload() {
  if (!done_ && !unnamed_) ::unlink(location_.c_str());
}

std::error_code PushUpload::write(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(file_.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

std::error_code PushUpload::commit(const std::string& upload_path) {
  std::string named = location_;
  if (unnamed_) {
    // linkat cannot replace a name: link under a private name, then rename over the target.
    named = join_path(location_, random_name(kUploadTempPrefix));
    std::string self = fmt::format("/proc/self/fd/{}", file_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno_code();
  }
  file_ = FileDescriptor();
  done_ = true;
  if (::rename(named.c_str(), upload_path.c_str()) != 0) {
    std::error_code error = errno_code();
    ::unlink(named.c_str());
    return error;
  }
  return {};
}

}  // namespace pelk::store
