#include "web/static_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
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

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `relative` is the route's cleaned `path` parameter: no "..", no leading dots, no slashes
// inside a segment, so joining it cannot leave `root`.
Outcome serve_file(const fs::path& root, const std::string& relative) {
  fs::path target = relative.empty() ? root : root / relative;
  std::error_code error;
  fs::file_status status = fs::status(target, error);  // follows symbolic links
  if (fs::is_directory(status)) {
    target /= "index.html";
    status = fs::status(target, error);
  }
  if (!fs::is_regular_file(status)) return Forward{http::status::not_found};

  auto file = std::make_shared<http::file_body::value_type>();
  boost::beast::error_code open_error;
  file->open(target.c_str(), boost::beast::file_mode::scan, open_error);
  if (open_error) return Forward{http::status::not_found};

  Response response;
  std::string extension = target.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  response.content_type = content_type_for_extension(extension);
  response.file = std::move(file);
  return response;
}

}  // namespace

std::string_view content_type_for_extension(std::string_view extension) {
  auto found = std::find_if(kContentTypes.begin(), kContentTypes.end(), [&](const ExtensionType& entry) {
    return entry.extension.size() == extension.size() &&
           std::equal(extension.begin(), extension.end(), entry.extension.begin(),
                      [](char a, char b) { return to_lower(a) == b; });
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
  route.blocking = true;
  route.rank = 10;
  route.handler = [root = std::move(root)](RequestContext& context) {
    return serve_file(root, context.params.segment("path"));
  };
  return route;
}

}  // namespace pelk::web
