#pragma once
// Packing a directory for a pull: the tree, walked as walk_tree() walks it, written as a .tar.gz
// with GNU headers and streamed through a sink, in bounded memory whatever the tree's size. The
// bytes depend only on the tree, not on the number of threads (gzip header without time, OS 255).

#include "archive/archive_error.h"
#include "archive/limits.h"
#include "archive/tree_walk.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace pelk {

struct PackOptions {
  ArchiveLimits limits;  // max_members and max_total_bytes bound a pack as they bound an extraction
  unsigned threads = 0;  // deflate threads, 0 = one per core
  const std::atomic<bool>* stop = nullptr;  // set by the caller when the client has gone: the pack ends at once
  // Entries to leave out, as walk_tree() leaves them out; empty keeps the whole tree.
  WalkExclusion exclude;
  // Empty for a pull (links followed, as above). Set by a client that sends a tree: links decided
  // by the policy are stored as symbolic-link members (see walk_tree).
  LinkPolicy links;
  // When set, counts the bytes of file data read so far (a progress meter's numerator).
  std::atomic<std::uint64_t>* data_bytes_read = nullptr;
};

// Every piece a PackSink receives but the last has this size.
inline constexpr std::size_t kPackPieceSize = 64 * 1024;

// Receives the archive in order, in pieces of kPackPieceSize bytes but the last, on the thread that
// called pack_directory(). An error it returns ends the pack.
using PackSink = std::function<std::error_code(const char* data, std::size_t size)>;

// Packs the tree below `directory`: "./" first, then depth-first in byte order of names, names relative
// without "./" or a trailing "/". Symbolic links are followed; a link that leads to a directory on
// its own path (a cycle) is stored as a symbolic-link member instead. FIFOs and devices become
// members without content, files with holes GNU sparse members. A file is stored whole where it
// first appears; where it appears again (a hard link, a link to it, a linked directory) it is a
// hard-link member naming that first member, so the archive is about the size of what is stored
// (within options.limits.max_remembered_bytes of memory: past it, repeats are stored whole). Fails with the walk's errors (see walk_tree: a dangling link, a
// socket, too_many_members or too_large, operation_canceled), any read error, EAGAIN for a file that changed
// since it was walked, and the sink's error. The sink may have received part of the archive then.
[[nodiscard]] std::error_code pack_directory(const std::string& directory, const PackSink& sink,
                                             const PackOptions& options);

// Checks the tree as a pack would without packing it: every entry listed, followed and (files)
// opened for reading, counted against the limits. Returns the error pack_directory() would meet
// first on the same, unchanged tree, apart from errors of reading the files' data and the sink's.
[[nodiscard]] std::error_code check_packable(const std::string& directory, const ArchiveLimits& limits,
                                             const std::atomic<bool>* stop = nullptr);

// pack_directory() with the default options, collected into one string.
[[nodiscard]] std::expected<std::string, std::error_code> pack_directory(const std::string& directory);

}  // namespace pelk
