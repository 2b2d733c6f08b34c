#include "store/pull_cache.h"

#include "package/model.h"
#include "store/free_space.h"
#include "store/lock_file.h"
#include "store/private_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelk::store {
namespace {

std::string archive_name(const std::string& version) { return fmt::format("{}{}.tar.gz", kPullCachePrefix, version); }
std::string lock_name(const std::string& version) { return fmt::format("{}{}.lock", kPullCachePrefix, version); }

// Free space is looked at again after this many bytes of an archive: often enough that the
// archive never takes much more than its share, rarely enough to cost nothing beside the pack.
constexpr std::uint64_t kRoomCheckInterval = 1024 * 1024;

bool is_stored_archive_name(std::string_view name) {
  return name.starts_with(kPullCachePrefix) && name.ends_with(".tar.gz") &&
         !name.substr(kPullCachePrefix.size()).starts_with("tmp-");
}

constexpr std::string_view kStoredVersionKeyPrefix = "version-";

bool names_stored_version(std::string_view name) {
  return name.substr(kPullCachePrefix.size()).starts_with(kStoredVersionKeyPrefix);
}

// Removes the lock file at `path` when no puller holds it; other files at once.
void unlink_unless_held(const std::string& path) {
  if (path.ends_with(".lock")) {
    FileDescriptor lock(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
  }
  ::unlink(path.c_str());
}

// Removes the package's archives of versions other than `version`, and their lock files when no
// puller holds them. Archives of stored versions are not stale by another's being stored.
void remove_other_versions(const std::string& package_directory, const std::string& version) {
  if (version.starts_with(kStoredVersionKeyPrefix)) return;
  std::vector<std::string> stale;
  {
    DirectoryHandle listing(::opendir(package_directory.c_str()));
    if (!listing) return;
    while (struct dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(kPullCachePrefix) || name == archive_name(version) || name == lock_name(version)) continue;
      if (names_stored_version(name)) continue;
      if (is_stored_archive_name(name) || name.ends_with(".lock")) stale.emplace_back(name);
    }
  }
  for (const auto& name : stale) unlink_unless_held(join_path(package_directory, name));
}

// Removes the least recently used archives of the data directory until they hold `cap` bytes at most.
void keep_under_cap(std::uint64_t cap) {
  if (cap == 0) return;
  std::vector<StoredArchive> stored = stored_archives();
  std::uint64_t total = 0;
  for (const auto& archive : stored) total += archive.bytes;
  for (const auto& archive : stored) {
    if (total <= cap) break;
    if (::unlink(archive.path.c_str()) == 0) total -= std::min(total, archive.bytes);
  }
}

}  // namespace

std::vector<StoredArchive> stored_archives() {
  std::vector<StoredArchive> found;
  DirectoryHandle packages(::opendir(repos_dir().c_str()));
  if (!packages) return found;
  while (struct dirent* package = ::readdir(packages.get())) {
    if (!is_valid_package_name(package->d_name)) continue;
    const std::string directory = package_dir(package->d_name);
    DirectoryHandle listing(::opendir(directory.c_str()));
    if (!listing) continue;
    while (struct dirent* entry = ::readdir(listing.get())) {
      if (!is_stored_archive_name(entry->d_name)) continue;
      struct stat status {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(status.st_mode)) {
        continue;
      }
      found.push_back({join_path(directory, entry->d_name), static_cast<std::uint64_t>(status.st_blocks) * 512,
                       status.st_mtim});
    }
  }
  std::sort(found.begin(), found.end(), [](const StoredArchive& left, const StoredArchive& right) {
    return std::pair(left.used.tv_sec, left.used.tv_nsec) < std::pair(right.used.tv_sec, right.used.tv_nsec);
  });
  return found;
}

std::optional<CachedArchive> open_cached_archive(const std::string& package_directory, const std::string& version) {
  std::string path = join_path(package_directory, archive_name(version));
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  ::futimens(file.get(), nullptr);  // used now: the cap removes it last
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

std::optional<CacheWriter> CacheWriter::create(const std::string& package_directory, std::string version,
                                               std::uint64_t max_total_bytes) {
  if (!check_room(package_directory, std::nullopt)) return std::nullopt;
  FileDescriptor file(::open(package_directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.valid()) return CacheWriter(std::move(file), {}, package_directory, std::move(version), max_total_bytes);
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::nullopt;
  // No unnamed files here: a private name, flock'ed (open for writing) so that a sweep leaves it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = join_path(package_directory, random_name(fmt::format("{}tmp-", kPullCachePrefix)));
    FileDescriptor named(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (named.valid()) {
      (void)try_flock(named.get(), LOCK_EX);
      return CacheWriter(std::move(named), std::move(path), package_directory, std::move(version), max_total_bytes);
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

CacheWriter::CacheWriter(CacheWriter&& other) noexcept
    : file_(std::move(other.file_)),
      named_(std::exchange(other.named_, {})),
      package_directory_(std::move(other.package_directory_)),
      version_(std::move(other.version_)),
      max_total_bytes_(other.max_total_bytes_),
      written_(other.written_),
      next_room_check_(other.next_room_check_),
      failed_(other.failed_) {}

CacheWriter::~CacheWriter() {
  if (!named_.empty()) ::unlink(named_.c_str());
}

CacheWriter::CacheWriter(FileDescriptor file, std::string named, std::string package_directory, std::string version,
                         std::uint64_t max_total_bytes)
    : file_(std::move(file)),
      named_(std::move(named)),
      package_directory_(std::move(package_directory)),
      version_(std::move(version)),
      max_total_bytes_(max_total_bytes),
      next_room_check_(kRoomCheckInterval) {}

FileDescriptor CacheWriter::open_for_reading() const {
  if (!file_.valid()) return FileDescriptor();
  std::string self = fmt::format("/proc/self/fd/{}", file_.get());
  return FileDescriptor(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
}

void CacheWriter::drop() {
  failed_ = true;
  if (!named_.empty()) ::unlink(std::exchange(named_, {}).c_str());
  file_ = FileDescriptor();  // an unnamed file (or one unlinked now): closing it frees its blocks
}

void CacheWriter::write(const char* data, std::size_t size) {
  while (!failed_ && size > 0) {
    ssize_t written = ::write(file_.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      drop();
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    written_ += static_cast<std::uint64_t>(written);
  }
  if (failed_) return;
  if (max_total_bytes_ != 0 && written_ > max_total_bytes_) return drop();
  if (written_ >= next_room_check_) {
    next_room_check_ = written_ + kRoomCheckInterval;
    // As much free beyond the margin as the archive takes: a push still finds room beside it.
    if (!check_room(package_directory_, written_)) drop();
  }
}

bool CacheWriter::store() {
  if (failed_) return false;
  // Named only once its bytes are on disk: after a power loss a name never points at a torn archive.
  if (::fdatasync(file_.get()) != 0) {
    drop();
    return false;
  }
  // linkat cannot replace a name: link under a private name, then rename into place. An archive
  // written under a private name is renamed.
  std::string temporary = named_;
  if (temporary.empty()) {
    temporary = join_path(package_directory_, random_name(fmt::format("{}tmp-", kPullCachePrefix)));
    std::string self = fmt::format("/proc/self/fd/{}", file_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  }
  named_.clear();
  if (::rename(temporary.c_str(), join_path(package_directory_, archive_name(version_)).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  file_ = FileDescriptor();
  remove_other_versions(package_directory_, version_);
  keep_under_cap(max_total_bytes_);
  return true;
}

void remove_cached_archives(const std::string& package_directory) {
  std::vector<std::string> stale;
  {
    DirectoryHandle listing(::opendir(package_directory.c_str()));
    if (!listing) return;
    while (struct dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name.starts_with(kPullCachePrefix) && !names_stored_version(name)) stale.emplace_back(name);
    }
  }
  for (const auto& name : stale) ::unlink(join_path(package_directory, name).c_str());
}

std::string stored_version_cache_key(std::string_view id) {
  return fmt::format("{}{}", kStoredVersionKeyPrefix, id);
}

void remove_stored_version_archive(const std::string& package_directory, std::string_view id) {
  const std::string key = stored_version_cache_key(id);
  ::unlink(join_path(package_directory, archive_name(key)).c_str());
  unlink_unless_held(join_path(package_directory, lock_name(key)));
}

}  // namespace pelk::store
