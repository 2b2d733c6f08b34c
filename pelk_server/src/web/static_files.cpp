#include "web/static_files.h"

#include "pelk_common/ascii.h"
#include "pelk_common/files.h"
#include "pelk_common/gzip_text.h"
#include "web/content_encoding.h"

#include <fmt/format.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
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

// Assets are kept in memory, with their gzip form and the digest their hashed name carries, and
// served without opening the file again. Every request still asks the file system for the file's
// status, so a file that changed (other inode, size or modification time) is read afresh: what is
// served is always what is on disk.
class StaticFileCache {
 public:
  // Larger files go from disk as they are, without a digest or a gzip form.
  static constexpr std::uintmax_t kLargestCachedFile = 4 * 1024 * 1024;

  struct Asset {
    std::string content;
    std::string digest;
    std::optional<std::string> gzip;  // when the type gains from compression and zlib succeeded
  };

  std::shared_ptr<const Asset> find(const std::string& path, const struct stat& status) const {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(path);
    if (found == entries_.end() || !same_file(found->second, status)) return nullptr;
    return found->second.asset;
  }

  // The asset at `path` as of `status`, read and kept when not kept yet; none when it cannot be
  // read or is too large to keep.
  std::shared_ptr<const Asset> load(const std::string& path, const struct stat& status, bool compressible) {
    if (static_cast<std::uintmax_t>(status.st_size) > kLargestCachedFile) return nullptr;
    if (auto kept = find(path, status)) return kept;
    auto read = pelk::read_whole_file(path);
    if (!read) return nullptr;
    auto asset = std::make_shared<Asset>();
    asset->content = std::move(*read);
    asset->digest = static_digest_of(asset->content);
    if (compressible && asset->content.size() >= kMinCompressedBody) asset->gzip = gzip_text(asset->content);
    std::unique_lock lock(mutex_);
    entries_[path] = Entry{status.st_ino, status.st_size, status.st_mtim, asset};
    return asset;
  }

 private:
  struct Entry {
    ino_t inode;
    off_t size;
    timespec modified;
    std::shared_ptr<const Asset> asset;
  };
  static bool same_file(const Entry& entry, const struct stat& status) {
    return entry.inode == status.st_ino && entry.size == status.st_size &&
           entry.modified.tv_sec == status.st_mtim.tv_sec && entry.modified.tv_nsec == status.st_mtim.tv_nsec;
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// One cache for the route and for the hrefs the templates ask for, so a file is read once.
StaticFileCache& static_file_cache() {
  static StaticFileCache cache;
  return cache;
}

std::string_view content_type_of(const fs::path& target) {
  std::string extension = target.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return content_type_for_extension(extension);
}

// Text formats shrink under gzip; images, fonts and archives are compressed already.
bool gains_from_gzip(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type.starts_with("image/svg+xml") || content_type == "application/wasm";
}

// "pelk.0123456789abcdef.css" -> "pelk.css": the name without the digest that a hashed href puts
// before its extension; none for a name of another form.
std::optional<std::string> plain_name_of_hashed(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t extension = relative.rfind('.');
  if (extension == std::string_view::npos || extension < name_start + 1 + kStaticDigestLength + 1) return std::nullopt;
  const std::size_t digest = extension - kStaticDigestLength;
  if (relative[digest - 1] != '.') return std::nullopt;
  for (char c : relative.substr(digest, kStaticDigestLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(relative.substr(0, digest - 1)) + std::string(relative.substr(extension));
}

// `relative` is the route's cleaned `path` parameter: no "..", no leading dots, no slashes
// inside a segment, so joining it cannot leave `root`.
Outcome serve_file(const fs::path& root, const std::string& relative, const RequestHeader& request, bool compress) {
  std::string target = (relative.empty() ? root : root / relative).string();
  struct stat status {};
  // A hashed name ("pelk.<digest>.css") that is not itself a file names the plain file. Its
  // answer never changes while the digest matches, so caches keep it without asking again; a
  // digest that no longer matches (the file changed since the page was made) gets the file as
  // it is now, to be asked for again every time.
  std::optional<std::string_view> cache_control;
  std::string expected_digest;
  if (::stat(target.c_str(), &status) != 0) {  // follows links
    std::optional<std::string> plain = plain_name_of_hashed(relative);
    if (!plain) return Forward{http::status::not_found};
    target = (root / *plain).string();
    if (::stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Forward{http::status::not_found};
    const std::size_t extension = relative.rfind('.');
    expected_digest = relative.substr(extension - kStaticDigestLength, kStaticDigestLength);
    cache_control = "no-cache";
  }
  if (S_ISDIR(status.st_mode)) {
    target += "/index.html";
    if (::stat(target.c_str(), &status) != 0) return Forward{http::status::not_found};
  }
  if (!S_ISREG(status.st_mode)) return Forward{http::status::not_found};

  Response response;
  response.content_type = content_type_of(target);
  const bool compressible = gains_from_gzip(response.content_type);
  if (auto asset = static_file_cache().load(target, status, compressible)) {
    if (cache_control && asset->digest == expected_digest) cache_control = "public, max-age=31536000, immutable";
    std::string tag = entity_tag_of(status);
    if (compress && compressible) response.headers.set(http::field::vary, "Accept-Encoding");
    if (compress && asset->gzip && accepts_gzip(request[http::field::accept_encoding])) {
      response.body = *asset->gzip;
      response.headers.set(http::field::content_encoding, "gzip");
      tag.insert(tag.size() - 1, "-gzip");
    } else {
      response.body = asset->content;
    }
    response.headers.set(http::field::etag, tag);
    if (cache_control) response.headers.set(http::field::cache_control, *cache_control);
    return response;
  }

  auto file = std::make_shared<http::file_body::value_type>();
  boost::beast::error_code open_error;
  file->open(target.c_str(), boost::beast::file_mode::scan, open_error);
  if (open_error) return Forward{http::status::not_found};
  // The tag describes the file that was opened, even if the path changed since the stat.
  if (::fstat(file->file().native_handle(), &status) != 0) return Forward{http::status::not_found};
  response.headers.set(http::field::etag, entity_tag_of(status));
  if (cache_control) response.headers.set(http::field::cache_control, *cache_control);
  response.file = std::move(file);
  return response;
}

}  // namespace

std::string entity_tag_of(const struct stat& status) {
  return fmt::format("\"{:x}-{:x}-{:x}.{:09}\"", static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                     static_cast<long>(status.st_mtim.tv_nsec));
}

std::string static_digest_of(std::string_view content) {
  const auto* bytes = reinterpret_cast<const Bytef*>(content.data());
  const auto length = static_cast<uInt>(content.size());
  return fmt::format("{:08x}{:08x}", crc32(0, bytes, length), adler32(1, bytes, length));
}

std::string static_asset_href(std::string_view relative, const std::filesystem::path& directory,
                              std::string_view base) {
  const std::string plain = fmt::format("{}/{}", base, relative);
  const std::string target = (directory / relative).string();
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return plain;
  const std::string_view type = content_type_of(target);
  auto asset = static_file_cache().load(target, status, gains_from_gzip(type));
  if (!asset) return plain;
  const std::size_t slash = plain.rfind('/');
  const std::size_t extension = plain.rfind('.');
  if (extension == std::string::npos || extension <= slash + 1) return plain;  // no extension to keep last
  return fmt::format("{}.{}{}", plain.substr(0, extension), asset->digest, plain.substr(extension));
}

std::string_view content_type_for_extension(std::string_view extension) {
  auto found = std::find_if(kContentTypes.begin(), kContentTypes.end(), [&](const ExtensionType& entry) {
    return equals_ignoring_case(entry.extension, extension);
  });
  return found == kContentTypes.end() ? std::string_view() : found->content_type;
}

Route make_static_route(std::string directory, std::string base, bool compress) {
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
  route.handler = [root = std::move(root), compress](RequestContext& context) {
    return serve_file(root, context.params.segment("path"), context.header, compress);
  };
  return route;
}

}  // namespace pelk::web
