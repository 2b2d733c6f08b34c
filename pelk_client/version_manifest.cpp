#include "pelk_client/version_manifest.h"

#include "pelk_client/server_answer.h"
#include "pelk_client/visible_text.h"
#include "pelk_common/files.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace pelk::client {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

std::expected<ManifestEntry, std::string> manifest_entry_of(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return std::unexpected("an entry is not an object");
  ManifestEntry entry;
  const json::value* path = object->if_contains("path");
  const json::value* kind = object->if_contains("kind");
  const json::value* size = object->if_contains("size");
  const json::value* sha256 = object->if_contains("sha256");
  const json::value* mode = object->if_contains("mode");
  if (path == nullptr || !path->is_string() || path->get_string().empty()) return std::unexpected("an entry has no path");
  entry.path = std::string(path->get_string());
  if (kind == nullptr || !kind->is_string()) return std::unexpected("an entry has no kind");
  if (kind->get_string() == "directory") {
    entry.kind = 'd';
  } else if (kind->get_string() == "file") {
    entry.kind = 'f';
  } else if (kind->get_string() == "symlink") {
    entry.kind = 'l';
  } else {
    return std::unexpected("an entry's kind is none of directory, file and symlink");
  }
  if (size == nullptr || !size->is_number()) return std::unexpected("an entry has no size");
  json::error_code error;
  entry.size = size->to_number<std::uint64_t>(error);
  if (error) return std::unexpected("an entry's size is not a byte count");
  if (sha256 != nullptr && sha256->is_string()) entry.sha256 = std::string(sha256->get_string());
  if (entry.kind != 'd' && entry.sha256.size() != 64) return std::unexpected("an entry has no SHA-256");
  if (mode != nullptr && mode->is_string()) entry.mode = std::string(mode->get_string());
  return entry;
}

std::string hex_digest_of_file(const std::string& path, std::error_code& error) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    error = errno_code();
    return {};
  }
  auto digest = digest_file(file.get());
  if (!digest) {
    error = digest.error();
    return {};
  }
  return digest_hex(*digest);
}

// True when `path` or a directory above it is a link of the version.
bool at_or_below_link(const std::string& path, const std::unordered_set<std::string>& links) {
  if (links.empty()) return false;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (links.contains(path.substr(0, slash))) return true;
  }
  return links.contains(path);
}

}  // namespace

std::expected<VersionManifest, ClientError> fetch_manifest(const HttpClient& client, const std::string& name,
                                                           const std::string& id) {
  const std::string subject = fmt::format("version {} of {}", visible(id), name);
  // Paths are bytes; the server writes them as it stores them.
  auto answer = fetch_json(client,
                           "/api/pkg/" + escape_path_segment(name) + "/versions/" + escape_path_segment(id) + "/manifest",
                           "read the manifest of", subject, fmt::format("the server has no {}", subject),
                           /*allow_invalid_utf8=*/true);
  if (!answer) return std::unexpected(answer.error());
  const json::value& document = *answer;
  auto refuse = [&](std::string_view why) {
    return std::unexpected(ClientError::refused(fmt::format("the manifest of {} is not one: {}", subject, why)));
  };
  const json::object* object = document.if_object();
  const json::value* entries = object == nullptr ? nullptr : object->if_contains("entries");
  if (entries == nullptr || !entries->is_array()) return refuse("it has no list of entries");
  const json::value* named = object->if_contains("id");
  if (named == nullptr || !named->is_string() || named->get_string() != id) return refuse("it names another version");
  VersionManifest manifest;
  manifest.id = id;
  manifest.entries.reserve(entries->get_array().size());
  for (const json::value& value : entries->get_array()) {
    auto entry = manifest_entry_of(value);
    if (!entry) return refuse(entry.error());
    manifest.entries.push_back(std::move(*entry));
  }
  return manifest;
}

TreeCheck check_tree(const std::string& root, const VersionManifest& manifest,
                     const std::unordered_map<std::string, ExtractedTree::FileDigest>& digests) {
  TreeCheck check;
  std::unordered_map<std::string, const ManifestEntry*> by_path;
  std::unordered_set<std::string> links;
  for (const ManifestEntry& entry : manifest.entries) {
    by_path.emplace(entry.path, &entry);
    if (entry.kind == 'l') links.insert(entry.path);
  }
  std::unordered_set<std::string> seen;
  std::error_code error;
  auto it = fs::recursive_directory_iterator(root, error);
  if (error) {
    check.problems.push_back(fmt::format("the unpacked tree cannot be read: {}", error.message()));
    return check;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string full = it->path().string();
    const std::string path = full.substr(root.size() + 1);
    const std::string shown = visible(path);
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) {
      check.problems.push_back(fmt::format("{} cannot be read: {}", shown, errno_code().message()));
      continue;
    }
    auto found = by_path.find(path);
    const ManifestEntry* expected = found == by_path.end() ? nullptr : found->second;
    if (expected != nullptr) seen.insert(path);
    if (at_or_below_link(path, links)) {
      // A link the pull kept as a link (one that leads into a directory above it) keeps its target.
      if (expected != nullptr && S_ISLNK(status.st_mode)) {
        std::error_code read_error;
        fs::path target = fs::read_symlink(full, read_error);
        if (read_error || digest_hex(digest_of(target.string())) != expected->sha256) {
          check.problems.push_back(fmt::format("{}: the link leads elsewhere than the manifest's", shown));
        }
      } else {
        ++check.through_links;
      }
      continue;
    }
    if (expected == nullptr) {
      check.problems.push_back(fmt::format("{} is not in the manifest", shown));
      continue;
    }
    const bool is_directory = S_ISDIR(status.st_mode);
    const bool is_file = S_ISREG(status.st_mode);
    if (expected->kind == 'd' || !is_file) {
      if (expected->kind != 'd' || !is_directory) {
        check.problems.push_back(fmt::format("{} is a {} where the manifest has a {}", shown,
                                             is_directory ? "directory" : (is_file ? "file" : "special file"),
                                             expected->kind == 'd' ? "directory" : "file"));
      }
      continue;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    if (size != expected->size) {
      check.problems.push_back(fmt::format("{} has {} bytes where the manifest has {}", shown, size, expected->size));
      continue;
    }
    std::string digest;
    if (auto known = digests.find(path); known != digests.end() && known->second.size == size) {
      digest = digest_hex(known->second.digest);
    } else {
      std::error_code read_error;
      digest = hex_digest_of_file(full, read_error);
      if (read_error) {
        check.problems.push_back(fmt::format("{} cannot be read to check it: {}", shown, read_error.message()));
        continue;
      }
    }
    if (digest != expected->sha256) {
      check.problems.push_back(fmt::format("{} differs from the manifest (SHA-256 {}, the manifest has {})", shown,
                                           digest, visible(expected->sha256)));
      continue;
    }
    ++check.files_checked;
  }
  if (error) check.problems.push_back(fmt::format("the unpacked tree cannot be read: {}", error.message()));
  for (const ManifestEntry& entry : manifest.entries) {
    if (!seen.contains(entry.path)) check.problems.push_back(fmt::format("{} is missing", visible(entry.path)));
  }
  return check;
}

std::string describe_problems(const std::vector<std::string>& problems) {
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t i = 0; i < problems.size() && i < kShown; ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  if (problems.size() > kShown) text += fmt::format("; and {} more", problems.size() - kShown);
  return text;
}

}  // namespace pelk::client
