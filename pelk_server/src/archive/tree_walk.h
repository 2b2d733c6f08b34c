#pragma once
// The one walk of a snapshot tree, in the order and with the rules a pack stores it, for all
// that must see the tree as the pack does (the packer itself, the check before a pull's first byte).
// Every entry counts one member as often as links make it appear, so an exploding tree of links
// ends with too_many_members after a bounded amount of work; a file's bytes count once, where it
// is first reported as a file (its later appearances are hard links to that name).

#include "archive/limits.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk {

struct WalkEntry {
  // symlink and hard_link come only from a walk with a LinkPolicy (see below).
  enum class Kind { directory, file, fifo, character_device, block_device, cycle_link, symlink, hard_link };
  Kind kind;
  std::string member_name;  // "./" for the top, else relative without "./" or a trailing "/"
  std::string path;         // the root joined with the member name: what to open
  struct stat status;       // links followed; for cycle_link and symlink the link's own lstat
  // cycle_link: the link's text as readlink gives it; symlink: the text to store (the policy's);
  // hard_link: the member name under which the same file was reported first, as a file.
  std::string link_target;
};

struct WalkLimits {
  std::uint64_t max_members;      // entries, the top included
  std::uint64_t max_total_bytes;  // sum of the sizes of files reported as files (st_size, holes included)
  // Memory for the names of files that can appear again (see walk_tree); 0 reports every
  // appearance as a file of its own.
  std::uint64_t max_remembered_bytes = kDefaultRememberedBytes;
};

// The walk's share of an archive's limits.
inline WalkLimits walk_limits(const ArchiveLimits& limits) {
  return {limits.max_members, limits.max_total_bytes, limits.max_remembered_bytes};
}

// What a walk that preserves links does with one symbolic link.
struct LinkDecision {
  bool follow = false;       // walk what it leads to, as a walk without a policy does
  std::string stored_target;  // else: report it as a symlink entry with this text
};

// Decides for each symbolic link met, given it as a symlink entry (its lstat, its text as
// readlink gives it in link_target); an error ends the walk with that error.
using LinkPolicy = std::function<std::expected<LinkDecision, std::error_code>(const WalkEntry& link)>;

using WalkVisitor = std::function<std::error_code(const WalkEntry&)>;

// True for an entry to leave out, given its member name and whether it is a directory (links
// followed; a dangling link is no directory). An excluded directory is not entered.
using WalkExclusion = std::function<bool(std::string_view member_name, bool is_directory)>;

// Calls `visit` for every entry below `root` in pack order: "./" first, then depth-first in
// byte order of names, a directory before its contents. Symbolic links are followed (stat); a link
// that leads to a directory on its own path (a cycle) is reported as cycle_link and not entered.
//
// A regular file (device and inode) is reported as a file where it first appears; where it appears
// again, through a hard link, a link to it or a linked directory, it is reported as a hard_link to
// that first name. To know the repeats in bounded memory, the walk remembers only files that can
// appear again: those with several links, and those reached through a symbolic link (a file with
// one link met under its real path after that is a repeat too; met there first, it is found
// again from the link's real path and the open directories' listings, when nothing is excluded).
// Names are remembered up to `limits.max_remembered_bytes`; a file first met past that bound is
// reported as a file at each appearance: a larger archive, never a wrong one.
// Fails with the system error of a dangling link or an unreadable directory, unsupported_member
// for a socket, ENOTDIR when `root` is no directory, too_many_members or too_large when an entry
// would pass a limit (it is not visited), the first error `visit` returns, and operation_canceled once
// `stop` (may be null; polled between entries) is set. Entries that `exclude` (may be empty) names
// are neither visited nor counted, nor is anything below them; the top is never excluded, and a
// dangling link that is excluded is no error.
//
// With a `links` policy (a client packing a tree it sends), each link below the top is put to the
// policy instead of being followed blindly. The top is always followed.
[[nodiscard]] std::error_code walk_tree(const std::string& root, const WalkLimits& limits, const WalkVisitor& visit,
                                        const std::atomic<bool>* stop = nullptr, const WalkExclusion& exclude = {},
                                        const LinkPolicy& links = {});

}  // namespace pelk
