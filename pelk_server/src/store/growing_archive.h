#pragma once
// GrowingArchive: the archive of one snapshot version while it is packed into the pull cache, read
// by every pull of that version in this process as it grows. The pack runs at its own full speed,
// whatever its readers' pace: no pull waits behind a slow or silent client, and the pack's CPU
// and the tree's files are done with as soon as possible. When the cache drops the archive (a
// full disk, the cap), the pack stops, and each reader goes on by packing the version itself,
// leaving out the bytes it has sent already (a version is always the same bytes).

#include "archive/pack.h"
#include "store/pull_cache.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

namespace pelk::store {

class GrowingArchive {
 public:
  // How a reader's stream ended.
  enum class ReadEnd {
    complete,  // every byte of the archive went to the sink
    dropped,   // the cache dropped the archive: the rest must come from another pack
    failed,    // the pack failed (`error()` says why): the archive is incomplete
    stopped,   // the sink failed or `stop` was set
  };

  // The archive of `version` in `package_directory` being packed in this process, or, when there
  // is none and `writer` can be had, a new one (the caller then runs pack()). Nothing when neither:
  // another process packs the version, or it cannot be cached. `make_writer` is called at most
  // once, under the registry's lock, and returns the writer of a new archive (it holds the
  // version's PackTicket in `ticket`).
  struct Joined {
    std::shared_ptr<GrowingArchive> archive;
    bool packs = false;  // this caller started it and must call pack()
  };
  template <class MakeWriter>
  static std::optional<Joined> join_or_start(const std::string& package_directory, const std::string& version,
                                             MakeWriter&& make_writer);

  // Packs `root` into `archive` at full speed on a thread of its own (PackOptions::stop is the
  // archive's own: set when it is dropped). Readers see the archive complete as soon as the pack
  // is; then `keep` decides whether it is flushed and named in the cache. Called once, by the
  // caller that started the archive; `keep` and `root` must stay valid until it has run (capture
  // what they need by value). The process waits for packs still running when it exits, and stops
  // them first.
  static void start_pack(std::shared_ptr<GrowingArchive> archive, std::string root, PackOptions options,
                         std::function<bool()> keep);

  // Copies the archive from byte `sent` on into `sink`, waiting for bytes as they are packed;
  // `sent` counts what the sink took.
  ReadEnd stream_to(const PackSink& sink, std::uint64_t& sent, const std::atomic<bool>* stop);

  std::error_code error() const;

  // The whole archive, open for reading, once its pack has ended well and before it is named in
  // the cache: a pull then answers as from the cache. Nothing while it grows, or when it failed or
  // was dropped.
  std::optional<CachedArchive> completed();

  GrowingArchive(std::string key, CacheWriter writer, PackTicket ticket);

 private:
  static std::shared_ptr<GrowingArchive> registered(const std::string& key);
  static void register_archive(const std::shared_ptr<GrowingArchive>& archive);
  static std::mutex& registry_mutex();
  void unregister();
  void append(const char* data, std::size_t size);
  void pack(const std::string& root, PackOptions options, const std::function<bool()>& keep);
  void abandon() { dropped_ = true; }
  friend class PackThreads;

  std::string key_;
  CacheWriter writer_;
  PackTicket ticket_;  // held until the archive is named or given up
  FileDescriptor reader_;  // the same file, open for reading; closed when the archive is dropped
  std::shared_mutex reader_guard_;  // shared around a read, exclusive to close reader_

  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::uint64_t size_ = 0;  // bytes written so far
  bool finished_ = false;
  std::error_code error_;
  std::atomic<bool> dropped_{false};
};

template <class MakeWriter>
std::optional<GrowingArchive::Joined> GrowingArchive::join_or_start(const std::string& package_directory,
                                                                    const std::string& version,
                                                                    MakeWriter&& make_writer) {
  const std::string key = package_directory + "\n" + version;
  std::lock_guard lock(registry_mutex());
  if (auto found = registered(key)) return Joined{std::move(found), false};
  std::optional<std::pair<CacheWriter, PackTicket>> made = make_writer();
  if (!made) return std::nullopt;
  auto archive = std::make_shared<GrowingArchive>(key, std::move(made->first), std::move(made->second));
  if (!archive->reader_.valid()) return std::nullopt;
  register_archive(archive);
  return Joined{std::move(archive), true};
}

}  // namespace pelk::store
