#pragma once
// Deduplication between versions: a file of a new tree that is unchanged from the version before
// (same content digest, mode, size and modification time) becomes a hard link to that version's
// file, so it is stored once whatever the number of versions that hold it. A shared inode is
// indistinguishable from a copy as long as nobody writes into it; `repo` is a plain directory
// that other programs may edit, so a file of the previous tree is linked only while it still has
// the size and modification time (to the nanosecond) its manifest records (an edit in place
// changes them), and
// `pelk-server verify` reports any edit that kept them.

#include "archive/extract.h"
#include "pelk_common/files.h"
#include "archive/tree_manifest.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace pelk::store {

struct DeduplicatedFiles {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The previous version's files as the unpack of the next one consults them (UnchangedFiles): a
// member with the path, size, mode and modification time of a previous file is hashed in memory
// and linked to that file when the digests agree. Files of the previous tree are reached beneath
// its root without following any link, and linked only while they still have the size, mode and
// modification time the manifest records.
class PreviousVersionFiles final : public UnchangedFiles {
 public:
  // `previous_root` holds the tree `previous` describes; nothing is offered when it cannot be opened.
  PreviousVersionFiles(const std::string& previous_root, const Manifest& previous);

  const ContentDigest* candidate(const std::string& path, std::uint64_t size, unsigned mode, std::int64_t mtime,
                                 long mtime_nanoseconds) override;
  bool link(const std::string& path, int parent_fd, const std::string& name) override;

  const DeduplicatedFiles& linked() const { return linked_; }

 private:
  struct Offered {
    const ManifestEntry* entry;
    ContentDigest digest;
  };
  FileDescriptor root_;
  std::unordered_map<std::string, Offered> files_;
  DeduplicatedFiles linked_;
};

// Replaces each regular file larger than kLinkedFileLimit (the unpack links the smaller ones
// itself) of the tree at `staged_root` (described by `staged`) that has a twin in `previous` (the
// manifest of the tree at `previous_root`) with a hard link to the twin.
// Files of the previous tree are reached beneath its root without following any link. Best
// effort: a file that cannot be linked (another file system, the link count at its maximum, a
// twin changed or gone) keeps its own copy.
DeduplicatedFiles link_unchanged_files(const std::string& staged_root, const Manifest& staged,
                                       const std::string& previous_root, const Manifest& previous);

}  // namespace pelk::store
