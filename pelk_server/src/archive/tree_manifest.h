#pragma once
// The manifest of a tree (a stored version's): every entry (path, kind, mode, size, modification
// time of files, SHA-256 of a file's content or a link's target) in one canonical text, sorted by
// path bytes. The version's id is the SHA-256 of that text, so the same tree gives the same id on
// any host, and a client that fetched the manifest can check it against the id and a pulled tree
// against the manifest.
//
// Text form, one line per entry after the first line "pelk-manifest 1":
//   KIND MODE SIZE MTIME SHA256 PATH
// KIND is d, f or l; MODE four octal digits (0000 for links); MTIME seconds, followed by "." and
// nine digits of nanoseconds when they are not zero (0 for directories and links, whose times the
// store does not keep); SHA256 "-" for directories; PATH
// relative, with "%", control bytes and DEL written as %XX.

#include "archive/extract.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace pelk {

struct ManifestEntry {
  char kind = 'f';  // 'd' directory, 'f' regular file, 'l' symbolic link
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t mtime_nanoseconds = 0;
  std::string sha256;  // 64 hexadecimal digits; empty for a directory
  std::string path;

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  std::vector<ManifestEntry> entries;  // sorted by path bytes
  std::string text;                    // the canonical text
  std::string id;                      // SHA-256 of `text`, 64 hexadecimal digits
  std::uint64_t file_bytes = 0;        // sizes of the regular files, summed
};

using KnownDigests = std::unordered_map<std::string, ExtractedTree::FileDigest>;

// The manifest of the tree at `root` (not followed into links). A regular file whose digest is in
// `known` under its path with the same size takes it; any other file is read and hashed. Fails
// with the system's error when a directory cannot be listed or a file read, and with EMSGSIZE
// when the tree holds something other than directories, files and links.
[[nodiscard]] std::expected<Manifest, std::error_code> build_manifest(const std::string& root,
                                                                     const KnownDigests& known = {});

// The manifest stored as `text`; the reason when it is not a canonical manifest.
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The entry's line without its newline.
std::string manifest_line(const ManifestEntry& entry);

// The canonical text and id of `entries` (sorted by path first).
Manifest make_manifest(std::vector<ManifestEntry> entries);

// One difference between two manifests.
struct ManifestChange {
  enum class Kind { added, removed, changed };
  Kind kind;
  const ManifestEntry* before = nullptr;  // null for an added entry
  const ManifestEntry* after = nullptr;   // null for a removed entry
};

// The entries added, removed and changed (kind, mode, size, time or content) from `before` to
// `after`, in path order.
std::vector<ManifestChange> compare_manifests(const Manifest& before, const Manifest& after);

// True for 64 lowercase hexadecimal digits, the form of every version id.
bool is_version_id(std::string_view text);

}  // namespace pelk
