#pragma once
// A stored version's manifest, in the canonical text whose SHA-256 is the version's id (GET
// /api/pkg/NAME/versions/ID/manifest?format=text: every entry's kind, mode, size, time, SHA-256
// and path), and the check of an unpacked tree against it: every file there with its size and
// content, nothing missing, nothing more. So a tree checked against version ID is that version's,
// byte for byte, whatever the server holds.

#include "archive/extract.h"
#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pelk::client {

struct ManifestEntry {
  std::string path;    // relative, "/" between components
  char kind = 'f';     // 'd' directory, 'f' regular file, 'l' symbolic link
  std::string mode;    // four octal digits
  std::uint64_t size = 0;
  std::string sha256;  // of a file's content or a link's target; empty for a directory
};

struct VersionManifest {
  std::string id;
  std::vector<ManifestEntry> entries;
};

// GET the manifest of version `id` (the whole id) of `name`. The answer is capped like every answer
// read whole, at 16 MiB (transport_error's failure past it). 404: not_found; a text whose SHA-256
// is not `id`, or one that is not a manifest: refused.
[[nodiscard]] std::expected<VersionManifest, ClientError> fetch_manifest(const HttpClient& client,
                                                                         const std::string& name,
                                                                         const std::string& id);

// What a check of a tree found.
struct TreeCheck {
  std::uint64_t files_checked = 0;   // regular files whose size and SHA-256 matched
  std::uint64_t through_links = 0;   // entries at or below a link of the version, not checkable
  std::vector<std::string> problems; // one sentence per mismatch, naming the path (visible text)
};

// Compares the tree at `root` with `manifest`. A pull follows the version's links, so what is
// at or below a link's path holds what the link led to; the manifest names only the link's target
// digest, so those entries are counted, not compared (a link kept as a link is compared by its
// target). `digests` are the extraction's own (by relative path); other files are read and hashed.
// A file that cannot be read is a problem too.
TreeCheck check_tree(const std::string& root, const VersionManifest& manifest,
                     const std::unordered_map<std::string, ExtractedTree::FileDigest>& digests);

// The problems as one message: the first few, and how many there were.
std::string describe_problems(const std::vector<std::string>& problems);

}  // namespace pelk::client
