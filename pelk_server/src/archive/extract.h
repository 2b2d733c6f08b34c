#pragma once
// Extraction of a pushed snapshot: a gzip-compressed tar archive unpacked into a directory.
// It streams (memory does not grow with the archive) and refuses to create or write anything
// outside the destination directory.

#include "archive/archive_error.h"
#include "archive/content_digest.h"
#include "archive/limits.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelk {

// What an extraction made that its caller may want to check.
struct ExtractedTree {
  // The symbolic links kept, as paths below the destination (links through other links resolved).
  // Each stays inside the destination but may lead nowhere: nothing checks that it resolves.
  std::vector<std::string> symbolic_links;
  std::uint64_t unpacked_bytes = 0;  // data bytes the members carried (holes of sparse files aside)
  // With `digest_files`: the SHA-256 and size of every regular file written, by its path below the
  // destination (as written, through links resolved), hashed from the data as it was unpacked.
  // A file whose data came out of order has no entry (its reader hashes it from the disk).
  struct FileDigest {
    ContentDigest digest{};
    std::uint64_t size = 0;
  };
  std::unordered_map<std::string, FileDigest> file_digests;
};

// A tree the unpacked one is expected to share files with (the version before). Asked for each
// regular file member before its data is read, so that a file it already holds is linked rather
// than written again.
class UnchangedFiles {
 public:
  virtual ~UnchangedFiles() = default;
  // The content digest of the earlier tree's file at `path`, when it had this size, mode and
  // modification time; null otherwise.
  virtual const ContentDigest* candidate(const std::string& path, std::uint64_t size, unsigned mode, std::int64_t mtime,
                                         long mtime_nanoseconds) = 0;
  // Makes `name` in the directory `parent_fd` a hard link to that file. False with errno set when it
  // cannot be (changed since, gone, EEXIST for a name taken); the file is then written.
  virtual bool link(const std::string& path, int parent_fd, const std::string& name) = 0;
};

// Files of at most this size that `unchanged` offers are held in memory while they are hashed, and
// linked instead of written when their digest matches.
inline constexpr std::uint64_t kLinkedFileLimit = 1 << 20;

// Extracts the gzip-compressed tar archive at `archive_path` into the existing directory
// `destination`. Only the first gzip member is read. Member rules: a leading "/" and "."
// components are dropped; paths with ".." and empty paths are skipped; symbolic links whose
// target is absolute or leads outside are skipped (also ones that would escape through other
// links, checked once all members are in); hard links must name a regular file inside; devices,
// FIFOs and sockets are skipped; directories are applied last, deepest first; permission bits
// without setuid/setgid/sticky; modification times on regular files only; no owner, no xattrs.
// A member that would be written through a path leaving `destination` fails the extraction.
// Nothing is cleaned up on failure. Fails with operation_canceled once `stop` (may be null; polled
// between members and data blocks) is set. `digest_files` hashes each file's content on the way
// to the disk (ExtractedTree::file_digests), so that no second read of the tree is needed; with it,
// `unchanged` (may be null) links files that the earlier tree holds with the same content.
[[nodiscard]] std::expected<ExtractedTree, std::error_code> extract_tarball(const std::string& archive_path,
                                                                           const std::string& destination,
                                                                           const ArchiveLimits& limits = {},
                                                                           const std::atomic<bool>* stop = nullptr,
                                                                           bool digest_files = false,
                                                                           UnchangedFiles* unchanged = nullptr);

}  // namespace pelk
