#include "store/version_dedup.h"

#include "pelk_common/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

namespace pelk::store {
namespace {

std::string twin_key(const ManifestEntry& entry) {
  return fmt::format("{} {:o} {} {}.{}", entry.sha256, entry.mode, entry.size, entry.mtime, entry.mtime_nanoseconds);
}

// The file `path` beneath `root_fd` as an O_PATH descriptor, no link followed on the way.
FileDescriptor open_beneath(int root_fd, const std::string& path) {
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return FileDescriptor(static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how)));
}

}  // namespace

DeduplicatedFiles link_unchanged_files(const std::string& staged_root, const Manifest& staged,
                                       const std::string& previous_root, const Manifest& previous) {
  DeduplicatedFiles linked;
  std::unordered_map<std::string, const ManifestEntry*> twins;
  for (const auto& entry : previous.entries) {
    if (entry.kind == 'f' && entry.size > 0) twins.emplace(twin_key(entry), &entry);
  }
  if (twins.empty()) return linked;
  FileDescriptor previous_fd(::open(previous_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!previous_fd.valid()) return linked;
  for (const auto& entry : staged.entries) {
    if (entry.kind != 'f' || entry.size == 0) continue;
    auto twin = twins.find(twin_key(entry));
    if (twin == twins.end()) continue;
    FileDescriptor source = open_beneath(previous_fd.get(), twin->second->path);
    if (!source.valid()) continue;
    struct stat status {};
    if (::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != entry.size || status.st_mtim.tv_sec != entry.mtime ||
        status.st_mtim.tv_nsec != entry.mtime_nanoseconds ||
        (status.st_mode & 07777) != entry.mode) {
      continue;  // changed since its version was stored: never spread into a new version
    }
    const std::string target = staged_root + "/" + entry.path;
    const std::string temporary = target + ".pelk-link";
    const std::string source_path = fmt::format("/proc/self/fd/{}", source.get());
    if (::linkat(AT_FDCWD, source_path.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) continue;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      ::unlink(temporary.c_str());
      continue;
    }
    ++linked.files;
    linked.bytes += entry.size;
  }
  return linked;
}

}  // namespace pelk::store
