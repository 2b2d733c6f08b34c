#include "web/static_files.h"

#include "pelk_common/ascii.h"
#include "pelk_common/files.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <system_error>
#include <utility>

namespace pelk::web {
namespace {

namespace fs = std::filesystem;

struct ExtensionType {
  std::string_view extension;
  std::string_view content_type;
};

constexpr std::array kContentTypes = {
    ExtensionType{"avif", "image/avif"},
    ExtensionType{"bmp", "image/bmp"},
    ExtensionType{"css", "text/css; charset=utf-8"},
    ExtensionType{"csv", "text/csv; charset=utf-8"},
    ExtensionType{"gif", "image/gif"},
    ExtensionType{"gz", "application/gzip"},
    ExtensionType{"htm", "text/html; charset=utf-8"},
    ExtensionType{"html", "text/html; charset=utf-8"},
    ExtensionType{"ico", "image/x-icon"},
    ExtensionType{"jpeg", "image/jpeg"},
    ExtensionType{"jpg", "image/jpeg"},
    ExtensionType{"js", "text/javascript; charset=utf-8"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"map", "application/json"},
    ExtensionType{"md", "text/markdown; charset=utf-8"},
    ExtensionType{"mjs", "text/javascript; charset=utf-8"},
    ExtensionType{"mp3", "audio/mpeg"},
    ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"ogg", "audio/ogg"},
    ExtensionType{"otf", "font/otf"},
    ExtensionType{"pdf", "application/pdf"},
    ExtensionType{"png", "image/png"},
    ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"tar", "application/x-tar"},
    ExtensionType{"ttf", "font/ttf"},
    ExtensionType{"txt", "text/plain; charset=utf-8"},
    ExtensionType{"wasm", "application/wasm"},
    ExtensionType{"webm", "video/webm"},
    ExtensionType{"webp", "image/webp"},
    ExtensionType{"woff", "font/woff"},
    ExtensionType{"woff2", "font/woff2"},
    ExtensionType{"xml", "text/xml; charset=utf-8"},
    ExtensionType{"zip", "application/zip"},
};

// Small assets are kept in memory and served without opening the file again. Every request still
// asks the file system for the file's status, so a file that changed (other inode, size or
// modification time) is read afresh: what is served is always what is on disk.
class SmallFileCache {
 public:
  static constexpr std::uintmax_t kLargestCachedFile = 64 * 1024;

  std::shared_ptr<const std::string> find(const std::string& path, const struct stat& status) const {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(path);
    if (found == entries_.end() || !same_file(found->second, status)) return nullptr;
    return found->second.content;
  }

  void store(const std::string& path, const struct stat& status, std::shared_ptr<const std::string> content) {
    std::unique_lock lock(mutex_);
    entries_[path] = Entry{status.st_ino, status.st_size, status.st_mtim, std::move(content)};
  }

 private:
  struct Entry {
    ino_t inode;
    off_t size;
    timespec modified;
    std::shared_ptr<const std::string> content;
  };
  static bool same_file(const Entry& entry, const struct stat& status) {
    return entry.inode == status.st_ino && entry.size == status.st_size &&
           entry.modified.tv_sec == status.st_mtim.tv_sec && entry.modified.tv_nsec == status.st_mtim.tv_nsec;
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

std::string_view content_type_of(const fs::path& target) {
  std::string extension = target.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return content_type_for_extension(extension);
}

// `relative` is the route's cleaned `path` parameter: no "..", no leading dots, no slashes
// inside a segment, so joining it cannot leave `root`.
Outcome serve_file(const fs::path& root, const std::string& relative, SmallFileCache& cache) {
  std::string target = (relative.empty() ? root : root / relative).string();
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) return Forward{http::status::not_found};  // follows links
  if (S_ISDIR(status.st_mode)) {
    target += "/index.html";
    if (::stat(target.c_str(), &status) != 0) return Forward{http::status::not_found};
  }
  if (!S_ISREG(status.st_mode)) return Forward{http::status::not_found};

  Response response;
  response.content_type = content_type_of(target);
  if (static_cast<std::uintmax_t>(status.st_size) <= SmallFileCache::kLargestCachedFile) {
    auto content = cache.find(target, status);
    if (!content) {
      auto read = pelk::read_whole_file(target);
      if (!read) return Forward{http::status::not_found};
      content = std::make_shared<const std::string>(std::move(*read));
      cache.store(target, status, content);
    }
    response.body = *content;
    response.headers.set(http::field::etag, entity_tag_of(status));
    return response;
  }

  auto file = std::make_shared<http::file_body::value_type>();
  boost::beast::error_code open_error;
  file->open(target.c_str(), boost::beast::file_mode::scan, open_error);
  if (open_error) return Forward{http::status::not_found};
  // The tag describes the file that was opened, even if the path changed since the stat.
  if (::fstat(file->file().native_handle(), &status) != 0) return Forward{http::status::not_found};
  response.headers.set(http::field::etag, entity_tag_of(status));
  response.file = std::move(file);
  return response;
}

}  // namespace

std::string entity_tag_of(const struct stat& status) {
  return fmt::format("\"{:x}-{:x}-{:x}.{:09}\"", static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                     static_cast<long>(status.st_mtim.tv_nsec));
}

std::string_view content_type_for_extension(std::string_view extension) {
  auto found = std::find_if(kContentTypes.begin(), kContentTypes.end(), [&](const ExtensionType& entry) {
    return equals_ignoring_case(entry.extension, extension);
  });
  return found == kContentTypes.end() ? std::string_view() : found->content_type;
}

Route make_static_route(std::string directory, std::string base) {
  std::error_code error;
  fs::path root = fs::absolute(directory, error);
  if (error) root = directory;
  Route route;
  route.name = "static_files";
  route.display_name = std::move(directory);
  route.method = http::verb::get;
  route.base = std::move(base);
  route.pattern = "/<path..>";
  route.conversion_failure_status = http::status::not_found;
  // Runs on the network thread: the body is read there anyway, by the response's file body, and
  // a stat and an open of a small asset cost less than handing the request to the blocking pool.
  route.blocking = false;
  route.rank = 10;
  route.handler = [root = std::move(root), cache = std::make_shared<SmallFileCache>()](RequestContext& context) {
    return serve_file(root, context.params.segment("path"), *cache);
  };
  return route;
}

}  // namespace pelk::web
