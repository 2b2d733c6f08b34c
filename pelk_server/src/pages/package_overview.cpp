#include "pages/package_overview.h"

#include "archive/limits.h"
#include "archive/tree_walk.h"

#include "pages/file_presentation.h"
#include "package/model.h"
#include "pages/page_render.h"
#include "pelk_common/utf8.h"
#include "store/snapshot_files.h"

#include <cmark.h>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace pelk {
namespace {

struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
struct CharFree {
  void operator()(char* text) const { std::free(text); }
};

// A URL with no scheme, no leading "/" and no fragment or query alone: a path in the package.
bool is_relative_path(std::string_view url) {
  if (url.empty() || url.front() == '/' || url.front() == '#' || url.front() == '?') return false;
  for (char c : url) {
    if (c == ':') return false;  // a scheme ends here (a colon in a path needs "./" before it)
    if (c == '/' || c == '?' || c == '#') break;
  }
  return true;
}

bool is_markdown_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "md";
}

}  // namespace

std::string markdown_to_safe_html(std::string_view markdown, std::string_view link_base, std::string_view image_base) {
  std::unique_ptr<cmark_node, NodeFree> document(cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_SAFE));
  if (!document) return {};
  {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document.get()));
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      if (event != CMARK_EVENT_ENTER) continue;
      cmark_node* node = cmark_iter_get_node(iter.get());
      cmark_node_type type = cmark_node_get_type(node);
      if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
      const char* url = cmark_node_get_url(node);
      if (url == nullptr || !is_relative_path(url)) continue;
      std::string_view relative = url;
      if (relative.starts_with("./")) relative.remove_prefix(2);
      std::string moved = fmt::format("{}{}", type == CMARK_NODE_IMAGE ? image_base : link_base, relative);
      cmark_node_set_url(node, moved.c_str());
    }
  }
  std::unique_ptr<char, CharFree> html(cmark_render_html(document.get(), CMARK_OPT_SAFE));
  return html ? std::string(html.get()) : std::string();
}

namespace {

std::optional<PackageReadme> read_readme(std::string_view name, store::NamedFile& found) {
  auto bytes = store::read_prefix(found.file, kReadmeReadLimit);
  if (!bytes) return std::nullopt;
  PackageReadme readme;
  readme.file_name = found.name;
  readme.truncated = found.file.size > bytes->size();
  readme.markdown = is_markdown_name(found.name);
  std::string text = to_utf8_lossy(*bytes);
  if (readme.markdown) {
    const std::string base = "/packages/" + encode_url_path(name);
    readme.html = markdown_to_safe_html(text, base + "/files/", base + "/raw/");
  } else {
    readme.text = std::move(text);
  }
  return readme;
}

// Counts as a pull packs the tree, within the same limits.
void count_files(const store::OpenSnapshot& snapshot, PackageOverview& overview) {
  const ArchiveLimits limits;
  std::uint64_t files = 0, bytes = 0;
  std::error_code error = walk_tree(snapshot.root_path(), WalkLimits{limits.max_members, limits.max_total_bytes},
                                    [&](const WalkEntry& entry) {
                                      if (entry.kind == WalkEntry::Kind::file) {
                                        ++files;
                                        bytes += static_cast<std::uint64_t>(entry.status.st_size);
                                      }
                                      return std::error_code();
                                    });
  if (error) return;
  overview.file_count = files;
  overview.total_bytes = bytes;
}

}  // namespace

std::shared_ptr<const PackageOverview> OverviewCache::overview(std::string_view name,
                                                               const store::OpenSnapshot& snapshot) {
  static const std::vector<std::string_view> kReadmeNames = {"README.md", "README", "README.txt"};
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
    std::lock_guard lock(mutex_);
    auto cached = entries_.find(name);
    if (cached != entries_.end() && cached->second.settled && cached->second.source == source) {
      return cached->second.overview;
    }
  }
  const bool settled = source.tree.settled(read_at) && source.readme.settled(read_at);

  auto made = std::make_shared<PackageOverview>();
  if (found) made->readme = read_readme(name, *found);
  count_files(snapshot, *made);

  std::lock_guard lock(mutex_);
  if (entries_.size() >= max_packages_ && !entries_.contains(name)) entries_.clear();
  entries_.insert_or_assign(std::string(name), Entry{std::move(source), settled, made});
  return made;
}

OverviewCache& package_overview_cache() {
  static OverviewCache cache;
  return cache;
}

}  // namespace pelk
