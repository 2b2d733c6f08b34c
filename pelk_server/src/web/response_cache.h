#pragma once
// Responses kept while the files they were made from stay the same (pelk_common/file_stamp.h), so
// that an answer is made once rather than at every request: rendered pages, JSON documents. A kept
// response is known by a key and by the stamp of the file or tree it shows, which the caller reads
// the way it trusts (an opened file, a path), and optionally by further files, which the cache
// checks by path at each use. Holds at most `max_bytes`, each response counted with its key, its
// sources and its bookkeeping (footprint()); the least recently used go first. Safe for concurrent
// use. It knows nothing of what the files are.

#include "pelk_common/file_stamp.h"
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

namespace pelk::web {

// A further file a response was made from, with its stamp when the response was made.
struct ResponseSource {
  std::string path;
  FileStamp stamp;
};

struct KeptResponse {
  Response response;
  std::string label;  // what else the caller needs of it (a package page: the name for its log line)
};

class ResponseCache {
 public:
  explicit ResponseCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // The response kept under `key` when it was made with this very stamp and each of its sources
  // still has its stamp (stat(2) by path, links followed); none otherwise, and a response that no
  // longer holds is dropped.
  std::optional<KeptResponse> find(std::string_view key, const FileStamp& stamp);

  // Keeps a copy of `kept` under `key`, replacing what was there, when the stamp and every
  // source's were settled at `read_at`, the time before the response's files were read (a change
  // after it, or in the same clock tick, could otherwise hide), and its footprint fits.
  void keep(std::string_view key, const FileStamp& stamp, std::vector<ResponseSource> sources,
            std::chrono::system_clock::time_point read_at, const KeptResponse& kept);

  // The bytes a kept response counts against the bound: body, headers, key, label, source paths
  // and the entry's own bookkeeping.
  static std::size_t footprint(std::string_view key, const std::vector<ResponseSource>& sources,
                               const KeptResponse& kept);

 private:
  struct Entry {
    FileStamp stamp;
    std::vector<ResponseSource> sources;
    KeptResponse kept;
    std::size_t bytes = 0;                     // footprint() when kept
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

}  // namespace pelk::web
