#include "web/response_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace pelk::web {
namespace {

// A map node and a list node with their pointers and allocation headers, roughly.
constexpr std::size_t kNodeBytes = 96;

}  // namespace

std::optional<KeptResponse> ResponseCache::find(std::string_view key, const FileStamp& stamp) {
  std::vector<ResponseSource> sources;
  std::optional<KeptResponse> kept;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    if (found->second.stamp != stamp) {
      forget(found);
      return std::nullopt;
    }
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    sources = found->second.sources;
    kept = found->second.kept;
  }
  // The sources are looked at outside the lock: a slow file system stalls only this request.
  for (const ResponseSource& source : sources) {
    struct stat status {};
    if (::stat(source.path.c_str(), &status) != 0 || FileStamp::of(status) != source.stamp) {
      forget_if_still(key, stamp);
      return std::nullopt;
    }
  }
  return kept;
}

void ResponseCache::keep(std::string_view key, const FileStamp& stamp, std::vector<ResponseSource> sources,
                         std::chrono::system_clock::time_point read_at, const KeptResponse& kept) {
  const bool settled = stamp.settled(read_at) && std::ranges::all_of(sources, [&](const ResponseSource& source) {
                         return source.stamp.settled(read_at);
                       });
  const std::size_t bytes = footprint(key, sources, kept);
  if (!settled || bytes > max_bytes_) return;
  std::lock_guard lock(mutex_);
  if (auto present = entries_.find(key); present != entries_.end()) forget(present);
  while (bytes_ + bytes > max_bytes_ && !recency_.empty()) forget(entries_.find(recency_.back()));
  recency_.emplace_front(key);
  entries_.emplace(std::string(key), Entry{stamp, std::move(sources), kept, bytes, recency_.begin()});
  bytes_ += bytes;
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

void ResponseCache::forget(std::map<std::string, Entry, std::less<>>::iterator entry) {
  bytes_ -= entry->second.bytes;
  recency_.erase(entry->second.recency);
  entries_.erase(entry);
}

void ResponseCache::forget_if_still(std::string_view key, const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end() && found->second.stamp == stamp) forget(found);
}

}  // namespace pelk::web
