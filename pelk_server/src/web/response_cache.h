#pragma once
// Responses kept while the files they were made from stay the same (pelk_common/file_stamp.h), so
// that an answer is made once rather than at every request: rendered pages, JSON documents. A kept
// response is known by a key and by the stamp of the file or tree it shows, which the caller reads
// the way it trusts (an opened file, a path), and optionally by further files, which the cache
// checks by path at each use. Holds at most `max_bytes`, each response counted with its key, its
// sources and its bookkeeping (footprint()); the least recently used go first. Safe for concurrent
// use. It knows nothing of what the files are.
//
// A cache made with a recheck period may also answer from a response whose stamps were found
// unchanged less than that period ago, without looking at the files (find_recent): a change by
// another process then shows within the period. The owner forgets a response it knows to be stale
// (a change made through this process), and a response made from a reading that began before
// that forget is not kept.

#include "pelk_common/file_stamp.h"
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

// When the reading of a response's files began: by the clock that stamps files, by the clock
// that times rechecks, and how many forgets the cache had seen.
struct ReadMark {
  std::chrono::system_clock::time_point time;
  std::chrono::steady_clock::time_point steady;
  std::uint64_t forgets = 0;
};

class ResponseCache {
 public:
  // With no recheck period, every use looks at the files (find).
  explicit ResponseCache(std::size_t max_bytes, std::chrono::milliseconds recheck_period = {})
      : max_bytes_(max_bytes), recheck_period_(recheck_period) {}

  // Taken before a response's files are read, for keep().
  ReadMark mark_read() const;

  // The response kept under `key` when it was made with this very stamp and each of its sources
  // still has its stamp (stat(2) by path, links followed); none otherwise, and a response that no
  // longer holds is dropped.
  std::optional<KeptResponse> find(std::string_view key, const FileStamp& stamp);

  // The response kept under `key` when its stamps were last found unchanged (by find, or by the
  // reading it was made from) less than the recheck period ago; none otherwise. Looks at no file.
  std::optional<KeptResponse> find_recent(std::string_view key);

  // Keeps a copy of `kept` under `key`, replacing what was there, when the stamp and every
  // source's were settled at `read.time` (a change after it, or in the same clock tick, could
  // otherwise hide), no forget came after `read`, and its footprint fits.
  void keep(std::string_view key, const FileStamp& stamp, std::vector<ResponseSource> sources, const ReadMark& read,
            const KeptResponse& kept);

  // Drops what is kept under `key`, and refuses to keep what was read before this call.
  void forget(std::string_view key);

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
    std::chrono::steady_clock::time_point confirmed;  // when its stamps were last found unchanged
    std::list<std::string>::iterator recency;  // this key's place in `recency_`, most recent first
  };
  void drop(std::map<std::string, Entry, std::less<>>::iterator entry);
  void drop_if_still(std::string_view key, const FileStamp& stamp);

  std::size_t max_bytes_;
  std::chrono::milliseconds recheck_period_;
  std::size_t bytes_ = 0;
  std::uint64_t forgets_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> recency_;
};

}  // namespace pelk::web
