#pragma once
// Reading single paths of an open snapshot tree for the file browser: what a path names, the
// entries of a directory, the first bytes of a file. Every path is resolved beneath the tree
// (openat2 with RESOLVE_BENEATH): ".." cannot rise above it and a symbolic link leading out of it
// does not resolve (EXDEV), while links that stay inside are followed. Nothing here knows HTTP.

#include "pelk_common/files.h"
#include "store/snapshot_reader.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelk::store {

enum class EntryKind {
  directory,
  file,         // a regular file
  unreadable,   // a link that does not resolve inside the tree, or a device, FIFO or socket
};

// A path of the tree, opened: read-only for a regular file or a directory, O_PATH otherwise.
struct OpenedEntry {
  FileDescriptor fd;
  EntryKind kind = EntryKind::unreadable;
  std::uint64_t size = 0;  // bytes of a regular file
  struct stat status {};
};

struct DirectoryEntry {
  std::string name;
  EntryKind kind = EntryKind::unreadable;  // of what a link resolves to inside the tree
  std::uint64_t size = 0;                  // bytes of a regular file, else 0
};

struct DirectoryListing {
  std::vector<DirectoryEntry> entries;  // folders first, then by name, ASCII letter case aside
  bool truncated = false;               // more than the bound of entries existed
};

// Opens `relative` ("" for the top, segments joined by "/", already cleaned) beneath the tree.
// Fails with ENOENT for a missing path and EXDEV (or ELOOP) for one that would leave the tree.
[[nodiscard]] std::expected<OpenedEntry, std::error_code> open_beneath(const OpenSnapshot& snapshot,
                                                                     std::string_view relative);

// The entries of the directory `relative` (opened as `directory`), without "." and "..", at most
// `max_entries` of them (the first ones listed, then sorted). Links are resolved beneath the tree
// so that a link leading out is listed as unreadable rather than as what it points at.
[[nodiscard]] std::expected<DirectoryListing, std::error_code> list_directory(const OpenSnapshot& snapshot,
                                                                            std::string_view relative,
                                                                            const OpenedEntry& directory,
                                                                            std::size_t max_entries);

// The first name of `candidates` (in their order) that names a regular file at the top of the
// tree, compared without regard to ASCII case, with the name as stored and the file opened;
// ENOENT when there is none.
struct NamedFile {
  std::string name;
  OpenedEntry file;
};
[[nodiscard]] std::expected<NamedFile, std::error_code> find_top_level_file(const OpenSnapshot& snapshot,
                                                                          const std::vector<std::string_view>& candidates);

// At most `max_bytes` of a regular file from its start (fewer only at its end).
[[nodiscard]] std::expected<std::string, std::error_code> read_prefix(const OpenedEntry& file, std::size_t max_bytes);

}  // namespace pelk::store
