#include "pelk_client/version_manifest.h"

#include "archive/tree_manifest.h"
#include "pelk_client/server_answer.h"
#include "pelk_client/visible_text.h"
#include "pelk_common/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace pelk::client {
namespace {

namespace fs = std::filesystem;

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
  HttpRequest request;
  request.url = client.url("/api/pkg/" + escape_path_segment(name) + "/versions/" + escape_path_segment(id) +
                           "/manifest?format=text");
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  const std::string subject = fmt::format("version {} of {}", visible(id), name);
  if (response->status == 404) return std::unexpected(ClientError::not_found(fmt::format("the server has no {}", subject)));
  if (response->status != 200) {
    return std::unexpected(
        unexpected_answer(with_refusal_as_text(*response), "read the manifest of", subject, client.has_token()));
  }
  // The id is the SHA-256 of the manifest's text: a manifest that hashes to it is the version's
  // own, whatever the server's state, and the files it names are checked against it in turn.
  const std::string& text = response->body;
  if (digest_hex(digest_of(text)) != id) {
    return std::unexpected(ClientError::refused(
        fmt::format("the manifest the server sent for {} is not the version's own (its SHA-256 is not the id)", subject)));
  }
  auto refuse = [&](std::string_view why) {
    return std::unexpected(ClientError::refused(fmt::format("the manifest of {} is not one: {}", subject, why)));
  };
  auto parsed = parse_manifest(text);
  if (!parsed) return refuse(parsed.error());
  VersionManifest manifest;
  manifest.id = id;
  for (pelk::ManifestEntry& entry : parsed->entries) {
    manifest.entries.push_back(ManifestEntry{std::move(entry.path), entry.kind, fmt::format("{:04o}", entry.mode),
                                             entry.size, std::move(entry.sha256)});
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
