#pragma once
// What the package page shows of a snapshot beyond its top level, made once per version: the
// README and the count and size of the files a pull packs. The README is the first of README.md,
// README.markdown, README, README.txt and README.rst (letter case aside) at the top, read up to a
// bound; Markdown is rendered
// safely and within bounds (readme_markdown.h: raw HTML shown as text, "javascript:" and similar
// links dropped, relative links pointed into the file browser); other READMEs, and Markdown
// too large or too deeply nested to render within bounds, are shown as plain text. An
// overview is kept per package while the tree and the README file stay the same ones.

#include "pelk_common/file_stamp.h"
#include "store/snapshot_reader.h"

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// The most README bytes read and shown; a longer README is cut there.
inline constexpr std::size_t kReadmeReadLimit = 1 << 20;
// The most bytes of a Markdown README shown as text when it is not rendered: escaped, a page of
// pathological Markdown stays a few times this size.
inline constexpr std::size_t kReadmeFallbackLimit = 256 << 10;

struct PackageReadme {
  std::string file_name;      // as stored, "readme.MD"
  bool markdown = false;      // `html` holds the rendering; otherwise `text` holds the text
  std::string html;           // safe HTML, for insertion as it is
  bool has_code = false;      // `html` holds fenced code that names its language (to highlight)
  std::string text;           // plain text, to be escaped where it is shown
  std::string text_reason;    // why Markdown is shown as text (readme_markdown.h); empty otherwise
  bool truncated = false;     // the file was longer than `shown_limit`
  std::size_t shown_limit = kReadmeReadLimit;  // the most bytes of it shown
};

struct PackageOverview {
  std::optional<PackageReadme> readme;  // none: the snapshot has none, or it cannot be read
  // Regular files a pull packs (links followed) and their bytes; none when the walk failed.
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint64_t> total_bytes;
};

// Overviews by package, for the tree and README file they were made from; holds at most
// `max_bytes` of them, each counted with its README's text and HTML, its name and bookkeeping
// (footprint()), and gives way one at a time, least recently used first. One overview larger than
// the whole bound is not kept. Safe for concurrent use: while one request makes the overview of a
// package's tree and README, others asking for the same wait for it rather than make it again.
//
// What an overview was made from is known by the stamps (file_stamp.h) of the tree's directory (a
// push brings a new directory; a file added or removed at the top changes its times) and of the
// README file. An overview whose stamps were not settled when it was read is made again at each
// view until they are.
class OverviewCache {
 public:
  explicit OverviewCache(std::size_t max_bytes = 32 << 20) : max_bytes_(max_bytes) {}

  // The overview of the package `name` in `snapshot`, made now, taken from the cache, or made by
  // a request that was already making it. Nothing in it fails the page: what cannot be read is
  // left out.
  std::shared_ptr<const PackageOverview> overview(std::string_view name, const store::OpenSnapshot& snapshot);

  // The bytes an overview counts against the bound.
  static std::size_t footprint(std::string_view name, const PackageOverview& overview);

  std::size_t bytes() const;  // what is kept now

 private:
  struct Source {
    FileStamp tree;
    std::string readme_name;  // empty: the tree has no README
    FileStamp readme;
    bool operator==(const Source&) const = default;
  };
  struct Entry {
    Source source;
    bool settled = false;  // both stamps were settled when read
    std::shared_ptr<const PackageOverview> overview;
    std::size_t bytes = 0;
    std::list<std::string>::iterator recency;  // this name's place in `recency_`, most recent first
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  void touch(Entries::iterator entry);
  void drop(Entries::iterator entry);
  void keep(std::string_view name, Source source, bool settled, std::shared_ptr<const PackageOverview> made);

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable made_;  // an overview being made is done
  Entries entries_;
  std::list<std::string> recency_;
  std::map<std::string, Source, std::less<>> in_flight_;  // overviews being made, by package
};

// The one cache the package page uses.
OverviewCache& package_overview_cache();

}  // namespace pelk
