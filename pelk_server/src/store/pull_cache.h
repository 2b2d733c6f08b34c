#pragma once
// The pull cache: the packed archive of each pulled snapshot version, kept in the package
// directory as ".pull-VERSION.tar.gz" beside a lock file ".pull-VERSION.lock". Concurrent pulls of
// one version pack it once (single flight, across processes too): the puller that holds the
// version's lock packs and stores; the others wait for the lock, then read the stored archive. A
// push makes every stored archive stale and removes them.

#include "pelk_common/files.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace pelk::store {

struct CachedArchive {
  FileDescriptor file;  // open for reading
  std::uint64_t size = 0;
};

// The stored archive of `version`, or nothing when there is none (or it cannot be opened).
std::optional<CachedArchive> open_cached_archive(const std::string& package_directory, const std::string& version);

// The right to pack `version` and store it: an exclusive flock on the version's lock file.
class PackTicket {
 public:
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

// A new archive of `version` being written; unnamed until store(), so a crash leaves nothing.
class CacheWriter {
 public:
  // Nothing when the package directory cannot hold an unnamed file (the pull then goes uncached).
  [[nodiscard]] static std::optional<CacheWriter> create(const std::string& package_directory, std::string version);

  // Appends bytes; after the first failure (a full disk) the writer stays failed and store() does nothing.
  void write(const char* data, std::size_t size);

  // Gives the archive its name in the cache. False when a write failed or the naming failed.
  bool store();

 private:
  CacheWriter(FileDescriptor file, std::string package_directory, std::string version);
  FileDescriptor file_;
  std::string package_directory_;
  std::string version_;
  bool failed_ = false;
};

// Removes every stored archive and lock file of the package; called by a push under the exclusive
// package lock once the new snapshot is in place.
void remove_cached_archives(const std::string& package_directory);

}  // namespace pelk::store
