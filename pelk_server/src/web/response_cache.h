#pragma once
// Rendered pages kept while what they show stays the same (file_stamp.h), so that a page is
// rendered once rather than at every request. A kept page is known by the stamp of the file or
// tree it shows, which the caller reads the way it trusts (an opened file), and optionally by
// further files, which the cache checks by path at each use. Holds at most `max_bytes` of bodies;
// the least recently used pages go first. Safe for concurrent use.

#include "pages/file_stamp.h"
#include "web/http_types.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

// A further file a page was made from, with its stamp when the page was made.
struct PageSource {
  std::string path;
  FileStamp stamp;
};

struct KeptPage {
  web::Response page;
  std::string label;  // what else the caller needs of the page (the package's name in its log line)
};

class PageCache {
 public:
  explicit PageCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The page kept under `key` when it was made with this very stamp and each of its sources still
  // has its stamp (stat(2) by path); none otherwise, and a page that no longer holds is dropped.
  std::optional<KeptPage> find(std::string_view key, const FileStamp& stamp);

  // Keeps a copy of `kept` under `key`, replacing what was there, when the stamp and every
  // source's were settled at `read_at`, the time before the page's files were read (a change
  // after it, or in the same clock tick, could otherwise hide), and the body fits.
  void keep(std::string_view key, const FileStamp& stamp, std::vector<PageSource> sources,
            std::chrono::system_clock::time_point read_at, const KeptPage& kept);

 private:
  struct Entry {
    FileStamp stamp;
    std::vector<PageSource> sources;
    KeptPage kept;
    std::list<std::string>::iterator recency;  // this key's place in `recency_`, most recent first
  };
  void forget(std::map<std::string, Entry, std::less<>>::iterator entry);
  void forget_if_still(std::string_view key, const FileStamp& stamp);

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> recency_;
};

}  // namespace pelk
