/*
 * Holds the entries in a map, their keys in a list ordered by last use, and a running sum of their
 * sizes, all guarded by one mutex. After a miss the caller takes mark_read, reads the files,
 * builds the response and passes the mark to keep, which refuses it if a forget came in between.
 * Both lookups move a hit to the front of the list, and keep evicts from its back.
 */
#include "web/response_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace pelk::web {
namespace {

// A map node and a list node with their pointers and allocation headers, roughly.
constexpr std::size_t kNodeBytes = 96;

}  // namespace

ReadMark ResponseCache::mark_read() const {
  std::lock_guard lock(mutex_);
  return ReadMark{std::chrono::system_clock::now(), std::chrono::steady_clock::now(), forgets_};
}

std::optional<KeptResponse> ResponseCache::find(std::string_view key, const FileStamp& stamp) {
  // The caller looked at `stamp` just before: the check counts from now.
  const auto checked = std::chrono::steady_clock::now();
  std::vector<ResponseSource> sources;
  std::optional<KeptResponse> kept;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    if (found->second.stamp != stamp) {
      drop(found);
      return std::nullopt;
    }
    // Splicing relinks the list node without invalidating the iterator stored in the entry.
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    sources = found->second.sources;
    kept = found->second.kept;
  }
  // The sources are looked at outside the lock: a slow file system stalls only this request.
  for (const ResponseSource& source : sources) {
    struct stat status {};
    // A source that cannot be looked at counts as changed.
    if (::stat(source.path.c_str(), &status) != 0 || FileStamp::of(status) != source.stamp) {
      // The lock was released meanwhile, so another thread may have put a newer response under
      // this key; only one with the old stamp is dropped.
      drop_if_still(key, stamp);
      return std::nullopt;
    }
  }
  if (recheck_period_.count() > 0) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    // The entry is looked up again because it may have gone or been replaced during the checks.
    // Taking the maximum keeps a slow thread from moving the time back behind a later check.
    if (found != entries_.end() && found->second.stamp == stamp) {
      found->second.confirmed = std::max(found->second.confirmed, checked);
    }
  }
  return kept;
}

std::optional<KeptResponse> ResponseCache::find_recent(std::string_view key) {
  if (recheck_period_.count() == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  // The period's end is excluded: with 2000 ms, a check 1999 ms old still serves and one 2000 ms
  // old does not.
  if (found == entries_.end() || now - found->second.confirmed >= recheck_period_) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, found->second.recency);
  return found->second.kept;
}

void ResponseCache::keep(std::string_view key, const FileStamp& stamp, std::vector<ResponseSource> sources,
                         const ReadMark& read, const KeptResponse& kept) {
  const bool settled = stamp.settled(read.time) && std::ranges::all_of(sources, [&](const ResponseSource& source) {
                         return source.stamp.settled(read.time);
                       });
  const std::size_t bytes = footprint(key, sources, kept);
  // Refusing an oversized response here keeps the eviction loop below from emptying the cache for
  // something that could never fit.
  if (!settled || bytes > max_bytes_) return;
  std::lock_guard lock(mutex_);
  // A forget since the reading began: what was read may be what it meant to drop.
  if (read.forgets != forgets_) return;
  // The old entry goes first, so its bytes are free before others are evicted. With a bound of
  // 1000, 900 in use and 300 to add, entries leave until at most 700 remain.
  if (auto present = entries_.find(key); present != entries_.end()) drop(present);
  while (bytes_ + bytes > max_bytes_ && !recency_.empty()) drop(entries_.find(recency_.back()));
  recency_.emplace_front(key);
  // The confirmation time is when the reading began, not now, since the files may have changed
  // since then.
  entries_.emplace(std::string(key), Entry{stamp, std::move(sources), kept, bytes, read.steady, recency_.begin()});
  bytes_ += bytes;
}

void ResponseCache::forget(std::string_view key) {
  std::lock_guard lock(mutex_);
  // One counter serves all keys, so a forget of one key also refuses responses for others whose
  // reading was under way; that costs only a rebuild.
  ++forgets_;
  if (auto present = entries_.find(key); present != entries_.end()) drop(present);
}

std::size_t ResponseCache::footprint(std::string_view key, const std::vector<ResponseSource>& sources,
                                     const KeptResponse& kept) {
  // The key is held twice: by the map and by the recency list.
  std::size_t bytes = sizeof(Entry) + 2 * (kNodeBytes + key.size()) + kept.label.size();
  const Response& response = kept.response;
  bytes += response.body.size() + response.content_type.size();
  for (const auto& field : response.headers) bytes += kNodeBytes + field.name_string().size() + field.value().size();
  for (const ResponseSource& source : sources) bytes += sizeof(ResponseSource) + source.path.size();
  return bytes;
}

// The caller holds the mutex. The list node is erased before the map entry, because the iterator
// to it lives in that entry.
void ResponseCache::drop(std::map<std::string, Entry, std::less<>>::iterator entry) {
  bytes_ -= entry->second.bytes;
  recency_.erase(entry->second.recency);
  entries_.erase(entry);
}

// Locks the mutex itself, so it must not be called with the lock held.
void ResponseCache::drop_if_still(std::string_view key, const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end() && found->second.stamp == stamp) drop(found);
}

}  // namespace pelk::web
