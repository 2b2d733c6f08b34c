#pragma once
// The pull cache: the packed archive of each pulled snapshot version, kept in the package
// directory as ".pull-VERSION.tar.gz" beside a lock file ".pull-VERSION.lock". Concurrent pulls of
// one version pack it once (single flight, across processes too): the puller that holds the
// version's lock packs and stores; the others wait for the lock, then read the stored archive. A
// push makes every stored archive stale and removes them; a stored archive removes the package's
// archives of other versions (an edit by hand made them stale). The cache never holds the disk: an
// archive is written only while it leaves as much free beyond the push's margin as it takes, is
// dropped at once when the disk fills, and the archives of every package together stay under a
// byte cap, the least recently used going first.

#include "pelk_common/files.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <time.h>

namespace pelk::store {

struct CachedArchive {
  FileDescriptor file;  // open for reading
  std::uint64_t size = 0;
};

// The stored archive of `version`, or nothing when there is none (or it cannot be opened). A hit
// marks the archive as used now (its modification time), for the cap's order.
std::optional<CachedArchive> open_cached_archive(const std::string& package_directory, const std::string& version);

// A stored archive of some package of the data directory.
struct StoredArchive {
  std::string path;
  std::uint64_t bytes = 0;  // the disk blocks it holds
  struct timespec used {};  // when it was stored or last served
};

// Every stored archive of the data directory, least recently used first.
std::vector<StoredArchive> stored_archives();

// The right to pack `version` and store it: an exclusive flock on the version's lock file.
class PackTicket {
 public:
  PackTicket() = default;  // holds nothing
  // Takes the ticket when no other puller holds it. When one does, waits until it is released
  // (its pack is stored, or failed), at most `timeout`, and returns nothing: the caller looks in
  // the cache again. Nothing either when the lock file cannot be made.
  [[nodiscard]] static std::optional<PackTicket> take_or_wait(const std::string& package_directory,
                                                             const std::string& version,
                                                             std::chrono::milliseconds timeout);
  PackTicket(PackTicket&&) noexcept = default;
  PackTicket& operator=(PackTicket&&) noexcept = default;

 private:
  explicit PackTicket(FileDescriptor lock) : lock_(std::move(lock)) {}
  FileDescriptor lock_;  // closing it releases the ticket
};

// A new archive of `version` being written; unnamed until store(), so a crash leaves nothing. On a
// file system without unnamed files (ceph-fuse, for one) it is written under a private name
// (".pull-tmp-" and 16 hexadecimal digits) that its writer holds a flock on, so that no sweep
// removes it meanwhile; one a crash left is removed by the next sweep of its package.
class CacheWriter {
 public:
  // Nothing when the package directory can hold neither an unnamed file nor a private named one,
  // or its file system lacks the push's free-space margin (the pull then goes uncached). `max_total_bytes`: the cap on all
  // stored archives together (0: none).
  [[nodiscard]] static std::optional<CacheWriter> create(const std::string& package_directory, std::string version,
                                                         std::uint64_t max_total_bytes);
  CacheWriter(CacheWriter&& other) noexcept;
  CacheWriter& operator=(CacheWriter&&) = delete;
  ~CacheWriter();  // an archive written under a private name and not stored is removed

  // Appends bytes. The archive is dropped, its space given back at once, on a failed write (a full
  // disk), when it would leave less free beyond the margin than it takes, or when it outgrows the
  // cap; the writer then stays failed and store() does nothing.
  void write(const char* data, std::size_t size);

  // Flushes the archive and gives it its name in the cache, then removes the package's archives of
  // other versions and, over the cap, the least recently used archives of any package. False when
  // it was dropped or the flush or the naming failed.
  bool store();

  // True once the archive was dropped (or failed to flush).
  bool dropped() const { return failed_; }

  // The archive's file opened again for reading (pread), or an invalid descriptor.
  FileDescriptor open_for_reading() const;

 private:
  CacheWriter(FileDescriptor file, std::string named, std::string package_directory, std::string version,
              std::uint64_t max_total_bytes);
  void drop();

  FileDescriptor file_;
  std::string named_;  // the private name of an archive written under one; empty for an unnamed file
  std::string package_directory_;
  std::string version_;
  std::uint64_t max_total_bytes_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t next_room_check_ = 0;  // written_ at which free space is looked at again
  bool failed_ = false;
};

// Removes every stored archive and lock file of the package; called by a push under the exclusive
// package lock once the new snapshot is in place. Archives of stored versions stay.
void remove_cached_archives(const std::string& package_directory);

// The cache key of the stored version `id`. A stored version's tree never changes, so its archive
// stays valid across pushes: archives under such keys are neither made stale by a push nor by the
// archive of another version; only the byte cap and the version's removal take them.
std::string stored_version_cache_key(std::string_view id);

// Removes the archive and lock file of the stored version `id` (when no puller holds the lock).
void remove_stored_version_archive(const std::string& package_directory, std::string_view id);

}  // namespace pelk::store
