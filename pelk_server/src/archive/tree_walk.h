#pragma once
// The one walk of a snapshot tree, in the order and with the rules a pack stores it, for all
// that must see the tree as the pack does (the packer itself, the check before a pull's first byte).
// Every entry counts against the limits as often as links make it appear, so an exploding tree
// of links ends with too_many_members or too_large after a bounded amount of work.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk {

struct WalkEntry {
  enum class Kind { directory, file, fifo, character_device, block_device, cycle_link };
  Kind kind;
  std::string member_name;  // "./" for the top, else relative without "./" or a trailing "/"
  std::string path;         // the root joined with the member name: what to open
  struct stat status;       // links followed; for cycle_link the link's own lstat
  std::string link_target;  // cycle_link only: the link's text as readlink gives it
};

struct WalkLimits {
  std::uint64_t max_members;      // entries, the top included
  std::uint64_t max_total_bytes;  // sum of regular files' sizes (st_size, holes included)
};

using WalkVisitor = std::function<std::error_code(const WalkEntry&)>;

// True for an entry to leave out, given its member name and whether it is a directory (links
// followed; a dangling link is no directory). An excluded directory is not entered.
using WalkExclusion = std::function<bool(std::string_view member_name, bool is_directory)>;

// Calls `visit` for every entry below `root` in pack order: "./" first, then depth-first in
// listing order, a directory before its contents. Symbolic links are followed (stat); a link
// that leads to a directory on its own path (a cycle) is reported as cycle_link and not entered.
// Fails with the system error of a dangling link or an unreadable directory, unsupported_member
// for a socket, ENOTDIR when `root` is no directory, too_many_members or too_large when an entry
// would pass a limit (it is not visited), the first error `visit` returns, and operation_canceled once
// `stop` (may be null; polled between entries) is set. Entries that `exclude` (may be empty) names
// are neither visited nor counted, nor is anything below them; the top is never excluded, and a
// dangling link that is excluded is no error.
[[nodiscard]] std::error_code walk_tree(const std::string& root, const WalkLimits& limits, const WalkVisitor& visit,
                                        const std::atomic<bool>* stop = nullptr, const WalkExclusion& exclude = {});

}  // namespace pelk
