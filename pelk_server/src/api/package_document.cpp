#include "api/package_document.h"

#include "api/error_response.h"
#include "package/data_layout.h"
#include "pelk_common/files.h"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace pelk {
namespace {

// The stamps, taken after a load, of what it read by path: Pelk.toml, Package.toml and each entry
// at the top of the snapshot whose kind the listing leaves open (links, unknown kinds), links
// followed. None when one of them cannot be looked at: the answer is then not kept.
std::optional<std::vector<web::ResponseSource>> document_sources(std::string_view name) {
  const std::string snapshot = snapshot_dir(name);
  std::vector<std::string> paths = {join_path(snapshot, kConfigFileName), meta_path(name)};
  DirectoryHandle listing(::opendir(snapshot.c_str()));
  if (!listing) return std::nullopt;
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) paths.push_back(join_path(snapshot, entry_name));
  }
  if (errno != 0) return std::nullopt;

  std::vector<web::ResponseSource> sources;
  sources.reserve(paths.size());
  for (std::string& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    sources.push_back(web::ResponseSource{std::move(path), FileStamp::of(status)});
  }
  return sources;
}

}  // namespace

std::string package_document(const Package& package) {
  // The document lives in one block on the stack for as long as it takes to serialize it.
  unsigned char scratch[4096];
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::array document(&memory);
  document.push_back(to_json(package.meta, &memory));
  document.push_back(to_json(package.config, &memory));
  return boost::json::serialize(document);
}

web::Response package_document_response(std::string_view name, web::ResponseCache& cache) {
  // An invalid name names no path: it goes straight to the load, which refuses it untouched.
  const bool valid = is_valid_package_name(name);
  if (valid) {
    if (auto kept = cache.find_recent(name)) return std::move(kept->response);
  }
  const web::ReadMark read = cache.mark_read();
  std::optional<FileStamp> tree;
  if (valid) {
    if (struct stat status {}; ::stat(snapshot_dir(name).c_str(), &status) == 0) tree = FileStamp::of(status);
  }
  if (tree) {
    if (auto kept = cache.find(name, *tree)) return std::move(kept->response);
  }

  auto package = load_package(name, SnapshotEntries::checked);
  if (!package) {
    return to_plain_response(ApiError::not_found("repo with name " + std::string(name) + " does not exist"));
  }
  web::Response response = web::Response::json(package_document(*package));
  if (tree) {
    if (auto sources = document_sources(name)) {
      cache.keep(name, *tree, std::move(*sources), read, web::KeptResponse{response, {}});
    }
  }
  return response;
}

web::ResponseCache& kept_package_documents() {
  static web::ResponseCache cache(kKeptDocumentBytes, kDocumentRecheckPeriod);
  return cache;
}

void forget_package_document(std::string_view name) { kept_package_documents().forget(name); }

}  // namespace pelk
