#include "pages/page_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace pelk {

std::optional<KeptPage> PageCache::find(std::string_view key, const FileStamp& stamp) {
  std::vector<PageSource> sources;
  std::optional<KeptPage> kept;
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
  for (const PageSource& source : sources) {
    struct stat status {};
    if (::stat(source.path.c_str(), &status) != 0 || FileStamp::of(status) != source.stamp) {
      forget_if_still(key, stamp);
      return std::nullopt;
    }
  }
  return kept;
}

void PageCache::keep(std::string_view key, const FileStamp& stamp, std::vector<PageSource> sources,
                     std::chrono::system_clock::time_point read_at, const KeptPage& kept) {
  const bool settled = stamp.settled(read_at) && std::ranges::all_of(sources, [&](const PageSource& source) {
                         return source.stamp.settled(read_at);
                       });
  if (!settled || kept.page.body.size() > max_bytes_) return;
  std::lock_guard lock(mutex_);
  if (auto present = entries_.find(key); present != entries_.end()) forget(present);
  while (bytes_ + kept.page.body.size() > max_bytes_ && !recency_.empty()) forget(entries_.find(recency_.back()));
  recency_.emplace_front(key);
  entries_.emplace(std::string(key), Entry{stamp, std::move(sources), kept, recency_.begin()});
  bytes_ += kept.page.body.size();
}

void PageCache::forget(std::map<std::string, Entry, std::less<>>::iterator entry) {
  bytes_ -= entry->second.kept.page.body.size();
  recency_.erase(entry->second.recency);
  entries_.erase(entry);
}

void PageCache::forget_if_still(std::string_view key, const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end() && found->second.stamp == stamp) forget(found);
}

}  // namespace pelk
