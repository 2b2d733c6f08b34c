#include "page_cache.h"

namespace pelk {

std::optional<web::Response> PageCache::find(std::string_view key, const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  if (found->second.stamp != stamp) {
    forget(found);
    return std::nullopt;
  }
  recency_.splice(recency_.begin(), recency_, found->second.recency);
  return found->second.page;
}

void PageCache::keep(std::string_view key, const FileStamp& stamp, std::chrono::system_clock::time_point read_at,
                     const web::Response& page) {
  if (!stamp.settled(read_at) || page.body.size() > max_bytes_) return;
  std::lock_guard lock(mutex_);
  if (auto present = entries_.find(key); present != entries_.end()) forget(present);
  while (bytes_ + page.body.size() > max_bytes_ && !recency_.empty()) forget(entries_.find(recency_.back()));
  recency_.emplace_front(key);
  entries_.emplace(std::string(key), Entry{stamp, page, recency_.begin()});
  bytes_ += page.body.size();
}

void PageCache::forget(std::map<std::string, Entry, std::less<>>::iterator entry) {
  bytes_ -= entry->second.page.body.size();
  recency_.erase(entry->second.recency);
  entries_.erase(entry);
}

}  // namespace pelk
