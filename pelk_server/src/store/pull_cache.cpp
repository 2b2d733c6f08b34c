#include "store/pull_cache.h"

#include "package/model.h"
#include "store/private_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pelk::store {
namespace {

std::string archive_name(const std::string& version) { return fmt::format("{}{}.tar.gz", kPullCachePrefix, version); }
std::string lock_name(const std::string& version) { return fmt::format("{}{}.lock", kPullCachePrefix, version); }

}  // namespace

std::optional<CachedArchive> open_cached_archive(const std::string& package_directory, const std::string& version) {
  std::string path = join_path(package_directory, archive_name(version));
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return CachedArchive{std::move(file), static_cast<std::uint64_t>(status.st_size)};
}

std::optional<PackTicket> PackTicket::take_or_wait(const std::string& package_directory, const std::string& version,
                                                   std::chrono::milliseconds timeout) {
  std::string path = join_path(package_directory, lock_name(version));
  FileDescriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock.valid()) return std::nullopt;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return PackTicket(std::move(lock));
  // Another puller packs this version: wait until it lets go, polling as the package lock does.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) break;
  }
  return std::nullopt;
}

std::optional<CacheWriter> CacheWriter::create(const std::string& package_directory, std::string version) {
  FileDescriptor file(::open(package_directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!file.valid()) return std::nullopt;
  return CacheWriter(std::move(file), package_directory, std::move(version));
}

CacheWriter::CacheWriter(FileDescriptor file, std::string package_directory, std::string version)
    : file_(std::move(file)), package_directory_(std::move(package_directory)), version_(std::move(version)) {}

void CacheWriter::write(const char* data, std::size_t size) {
  while (!failed_ && size > 0) {
    ssize_t written = ::write(file_.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

bool CacheWriter::store() {
  if (failed_) return false;
  // linkat cannot replace a name: link under a private name, then rename into place.
  std::string temporary = join_path(package_directory_, random_name(fmt::format("{}tmp-", kPullCachePrefix)));
  std::string self = fmt::format("/proc/self/fd/{}", file_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (::rename(temporary.c_str(), join_path(package_directory_, archive_name(version_)).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

void remove_cached_archives(const std::string& package_directory) {
  std::vector<std::string> stale;
  {
    DirectoryHandle listing(::opendir(package_directory.c_str()));
    if (!listing) return;
    while (struct dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name.starts_with(kPullCachePrefix)) stale.emplace_back(name);
    }
  }
  for (const auto& name : stale) ::unlink(join_path(package_directory, name).c_str());
}

}  // namespace pelk::store
