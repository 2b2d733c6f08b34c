#pragma once
// Replaced snapshots are retired, not removed at once. The metadata route and the package page
// load a package without the package lock, so a reader may have opened the old tree a moment
// before the swap; a pull marks the tree it reads with a shared hold (tree_hold.h: a lock file
// beside the tree, which holds between hosts sharing the data directory).
// A retired tree gets a private name (".repo-old-...") and is removed by a background thread once
// the reader grace has passed and no pull holds it. A tree left behind by a process that died is
// removed by the next sweep of its package (see package_sweep.h) under the same two conditions.

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

// How long a lock-free reader may still be inside a tree after it was swapped out. A load reads
// two bounded files and one directory listing: milliseconds even on a busy machine.
inline constexpr std::chrono::seconds kReaderGrace{2};

// Renames `tree` (a directory in `package_directory`) to a fresh ".repo-old-..." name and hands
// it to the background remover. Fails with the system's error when the rename fails; the tree
// then stays where it was.
[[nodiscard]] std::expected<void, std::error_code> retire_tree(const std::string& package_directory,
                                                              const std::string& tree);

// Hands a retired tree found by a sweep (left by a process that died, or not yet free) to the
// background remover, which removes it once it is free.
void remove_when_free(std::string path);

// True when the retired tree at `path` may be removed now: retired at least kReaderGrace ago (by
// its status change time, which the rename set) and not held by a pull.
bool retired_tree_is_free(const std::string& path);

// Removes the retired tree at `path`, and then its lock file, under an exclusive hold, when it is
// free (retired_tree_is_free). True when it was free; what cannot be removed stays for the next
// sweep.
bool remove_retired_tree_if_free(const std::string& path);

}  // namespace pelk::store
