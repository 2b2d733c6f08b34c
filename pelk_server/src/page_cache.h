#pragma once
// Rendered pages kept while the file they show stays the same one (file_stamp.h), so that a
// large file's view is rendered (and compressed) once rather than at every request. Holds at most
// `max_bytes` of bodies; the least recently used pages go first. Safe for concurrent use.

#include "file_stamp.h"
#include "web/http_types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

class PageCache {
 public:
  explicit PageCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The page kept under `key` when it was made from a file with this very stamp; none otherwise.
  std::optional<web::Response> find(std::string_view key, const FileStamp& stamp);

  // Keeps a copy of `page` under `key`, replacing what was there, when the stamp was settled at
  // `read_at` (an unsettled one could hide a change made in the same clock tick) and the body fits.
  void keep(std::string_view key, const FileStamp& stamp, std::chrono::system_clock::time_point read_at,
            const web::Response& page);

 private:
  struct Entry {
    FileStamp stamp;
    web::Response page;
    std::list<std::string>::iterator recency;  // this key's place in `recency_`, most recent first
  };
  void forget(std::map<std::string, Entry, std::less<>>::iterator entry);

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> recency_;
};

}  // namespace pelk
