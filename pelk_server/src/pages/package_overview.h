#pragma once
// What the package page shows of a snapshot beyond its top level, made once per version: the
// README and the count and size of the files a pull packs. The README is the first of README.md,
// README and README.txt (letter case aside) at the top, read up to a bound; Markdown is rendered
// by cmark in its safe mode (raw HTML left out, "javascript:" and similar links emptied) with
// relative links pointed into the file browser, other READMEs are shown as plain text. An
// overview is kept per package while the tree and the README file stay the same ones.

#include "pelk_common/file_stamp.h"
#include "store/snapshot_reader.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// The most README bytes read and rendered; a longer README is cut there.
inline constexpr std::size_t kReadmeReadLimit = 1 << 20;

struct PackageReadme {
  std::string file_name;      // as stored, "readme.MD"
  bool markdown = false;      // `html` holds the rendering; otherwise `text` holds the text
  std::string html;           // safe HTML, for insertion as it is
  std::string text;           // plain text, to be escaped where it is shown
  bool truncated = false;     // the file was longer than kReadmeReadLimit
};

// Markdown as HTML without raw HTML or dangerous links. Relative link targets are put below
// `link_base` and relative image sources below `image_base` (both end in "/").
std::string markdown_to_safe_html(std::string_view markdown, std::string_view link_base, std::string_view image_base);

struct PackageOverview {
  std::optional<PackageReadme> readme;  // none: the snapshot has none, or it cannot be read
  // Regular files a pull packs (links followed) and their bytes; none when the walk failed.
  std::optional<std::uint64_t> file_count;
  std::optional<std::uint64_t> total_bytes;
};

// Overviews by package, for the tree and README file they were made from; holds at most
// `max_packages` of them (when full, a new one replaces them all). Safe for concurrent use.
//
// What an overview was made from is known by the stamps (file_stamp.h) of the tree's directory (a
// push brings a new directory; a file added or removed at the top changes its times) and of the
// README file. An overview whose stamps were not settled when it was read is made again at each
// view until they are.
class OverviewCache {
 public:
  explicit OverviewCache(std::size_t max_packages = 256) : max_packages_(max_packages) {}

  // The overview of the package `name` in `snapshot`, made now or taken from the cache. Nothing
  // in it fails the page: what cannot be read is left out.
  std::shared_ptr<const PackageOverview> overview(std::string_view name, const store::OpenSnapshot& snapshot);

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
  };
  std::size_t max_packages_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The one cache the package page uses.
OverviewCache& package_overview_cache();

}  // namespace pelk
