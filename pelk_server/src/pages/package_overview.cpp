/*
 * Builds the README and the file totals shown for a package, and keeps the results in a cache
 * bounded by bytes. A lookup stamps the opened tree and its README, then under one mutex serves a
 * matching entry, waits for a request making the same overview, or marks itself as the maker.
 * Reading and walking the tree run with the mutex released; the result is then stored and the
 * waiters woken.
 */
#include "pages/package_overview.h"

#include "archive/limits.h"
#include "archive/tree_walk.h"

#include "pages/file_presentation.h"
#include "package/model.h"
#include "pages/page_render.h"
#include "pages/readme_markdown.h"
#include "pelk_common/utf8.h"
#include "store/snapshot_files.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace pelk {
namespace {

std::optional<PackageReadme> read_readme(std::string_view name, store::NamedFile& found) {
  auto bytes = store::read_prefix(found.file, kReadmeReadLimit);
  if (!bytes) return std::nullopt;
  PackageReadme readme;
  readme.file_name = found.name;
  readme.truncated = found.file.size > bytes->size();
  readme.markdown = is_markdown_file_name(found.name);
  std::string text = to_utf8_lossy(*bytes);
  if (readme.markdown) {
    const std::string base = "/packages/" + encode_url_path(name);
    const std::string files_root = base + "/files/";
    const std::string raw_root = base + "/raw/";
    auto html = markdown_to_safe_html(text, MarkdownPlacement{files_root, raw_root, ""});
    if (html) {
      readme.html = std::move(*html);
      readme.has_code = readme.html.find("<pre><code class=\"language-") != std::string::npos;
    } else {
      // Shown as the text it is, with the reason: the page stays cheap whatever the README.
      readme.markdown = false;
      readme.text_reason = std::string(refusal_text(html.error()));
      if (text.size() > kReadmeFallbackLimit) {
        // `text[cut]` is the first byte dropped. If a three-byte character starts at 262143, byte
        // 262144 is a continuation byte, so the cut moves back to 262143 and the whole character
        // goes.
        std::size_t cut = kReadmeFallbackLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a whole character
        text.resize(cut);
        readme.truncated = true;
        readme.shown_limit = kReadmeFallbackLimit;
      }
      readme.text = std::move(text);
    }
  } else {
    readme.text = std::move(text);
  }
  return readme;
}

// Counts as a pull packs the tree, within the same limits: every name of a file, its bytes once.
void count_files(const store::OpenSnapshot& snapshot, PackageOverview& overview) {
  std::uint64_t files = 0, bytes = 0;
  std::error_code error = walk_tree(snapshot.root_path(), walk_limits(ArchiveLimits{}), [&](const WalkEntry& entry) {
    // A 100-byte file with two names in the tree counts as 2 files and 100 bytes.
    if (entry.kind == WalkEntry::Kind::file || entry.kind == WalkEntry::Kind::hard_link) ++files;
    if (entry.kind == WalkEntry::Kind::file) bytes += static_cast<std::uint64_t>(entry.status.st_size);
    return std::error_code();
  });
  // Both totals stay unset after a failed walk, so a partial count is never shown.
  if (error) return;
  overview.file_count = files;
  overview.total_bytes = bytes;
}

}  // namespace

std::size_t OverviewCache::footprint(std::string_view name, const PackageOverview& overview) {
  // The name is counted twice because it is both the map key and an item of `recency_`.
  std::size_t bytes = sizeof(Entry) + sizeof(PackageOverview) + 2 * name.size() + 64;  // map and list nodes
  if (overview.readme) {
    bytes += sizeof(PackageReadme) + overview.readme->file_name.size() + overview.readme->html.size() +
             overview.readme->text.size() + overview.readme->text_reason.size();
  }
  return bytes;
}

std::size_t OverviewCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void OverviewCache::touch(Entries::iterator entry) {
  // Splicing moves the list node itself, so the iterator stored in the entry stays valid.
  recency_.splice(recency_.begin(), recency_, entry->second.recency);
}

void OverviewCache::drop(Entries::iterator entry) {
  bytes_ -= entry->second.bytes;
  recency_.erase(entry->second.recency);
  // Erased last, since the size and the list position are read through `entry`.
  entries_.erase(entry);
}

// The caller holds `mutex_`.
void OverviewCache::keep(std::string_view name, Source source, bool settled,
                         std::shared_ptr<const PackageOverview> made) {
  // Dropping the old entry first frees its bytes before room is reckoned and keeps each name once
  // in `recency_`.
  if (auto old = entries_.find(name); old != entries_.end()) drop(old);
  const std::size_t bytes = footprint(name, *made);
  // Checked before evicting, or one oversized overview would empty the cache and still not fit.
  if (bytes > max_bytes_) return;
  while (bytes_ + bytes > max_bytes_ && !recency_.empty()) drop(entries_.find(recency_.back()));
  recency_.emplace_front(name);
  entries_.emplace(std::string(name), Entry{std::move(source), settled, std::move(made), bytes, recency_.begin()});
  bytes_ += bytes;
}

std::shared_ptr<const PackageOverview> OverviewCache::overview(std::string_view name,
                                                               const store::OpenSnapshot& snapshot) {
  static const std::vector<std::string_view> kReadmeNames = {"README.md", "README.markdown", "README", "README.txt",
                                                             "README.rst"};
  // Taken before the files are looked at, so the stamps are judged against a time no later than
  // the reading.
  const auto read_at = std::chrono::system_clock::now();
  auto found = store::find_top_level_file(snapshot, kReadmeNames);
  Source source;
  struct stat tree {};
  if (::fstat(snapshot.tree_fd(), &tree) == 0) source.tree = FileStamp::of(tree);
  if (found) {
    source.readme_name = found->name;
    source.readme = FileStamp::of(found->file.status);
  }
  {
    std::unique_lock lock(mutex_);
    bool waited = false;
    for (;;) {
      // Looked up again after each wait, since the mutex was released and entries may have
      // changed.
      auto cached = entries_.find(name);
      // One made while this request waited serves it even unsettled: it is as new as can be.
      if (cached != entries_.end() && (cached->second.settled || waited) && cached->second.source == source) {
        touch(cached);
        return cached->second.overview;
      }
      auto making = in_flight_.find(name);
      // A maker working from another tree or README is not waited for; its mark is replaced below.
      if (making == in_flight_.end() || making->second != source) break;
      made_.wait(lock);
      waited = true;
    }
    in_flight_.insert_or_assign(std::string(name), source);
  }
  const bool settled = source.tree.settled(read_at) && source.readme.settled(read_at);

  std::shared_ptr<PackageOverview> made;
  try {
    made = std::make_shared<PackageOverview>();
    if (found) made->readme = read_readme(name, *found);
    count_files(snapshot, *made);
  } catch (...) {
    // Clearing the mark and waking the waiters lets one of them become the maker instead of
    // waiting forever.
    std::lock_guard lock(mutex_);
    if (auto making = in_flight_.find(name); making != in_flight_.end() && making->second == source) {
      in_flight_.erase(making);
    }
    made_.notify_all();
    throw;
  }

  std::lock_guard lock(mutex_);
  // The mark may by now belong to a request with a newer source, which must keep it. Compared
  // before `source` is moved from.
  if (auto making = in_flight_.find(name); making != in_flight_.end() && making->second == source) {
    in_flight_.erase(making);
  }
  // Stored under the same lock that cleared the mark, so a woken waiter finds the entry, unless it
  // was too large to keep.
  keep(name, std::move(source), settled, made);
  made_.notify_all();
  return made;
}

OverviewCache& package_overview_cache() {
  static OverviewCache cache;
  return cache;
}

}  // namespace pelk
