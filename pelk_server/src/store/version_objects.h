#pragma once
// The files of a package's versions, each kept once in its object store (`.versions/objects/`),
// so that a version that is no longer current is kept compact: its manifest and the objects its
// files are, without a directory tree of its own. Hard links share
// files, not directories, and a tree's directories alone cost about what a version's changed
// files do (4 KiB each on ext4: 5 MB a version of a 1,300-directory tree).
//
// An object is one inode, named after what its manifest entry records:
//   objects/X/SHA256-MODE-SECONDS.NANOSECONDS   a regular file (X: the digest's first digit)
//   objects/X/SHA256-link                       a symbolic link's target, as a file's content
// Sixteen directories, not more: a push flushes each one it added an object to, and on a network
// file system each flush is a round trip.
// A file unchanged between versions is one inode (the push links it to the previous version's
// file), hence one object whatever the number of versions holding it. Mode and time are in the
// name because linked names share them: an object is what its entries record.
//
// A version is read as a tree (a pull, the file pages, a restore) by building the tree back from
// its objects (build_version_tree). The pack of the built tree is the pack of the tree as it was
// pushed, byte for byte, because what a pack sees beyond the manifest is kept too:
// - paths that were one inode (hard links) are one inode again, and paths that were separate
//   inodes with one object each get a copy of their own (the hard-link groups, kept beside the
//   manifest);
// - directories and links carry the tree's time (settle_tree_times), set when the tree was
//   pushed and again when it is built.

#include "archive/tree_manifest.h"

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace pelk::store {

std::string objects_dir(const std::string& package_directory);

// The object of a file or link entry, relative to objects_dir(): "X/NAME".
std::string object_name(const ManifestEntry& entry);

// True when the file open at `fd` (O_PATH will do) is a regular file with the size, mode and
// modification time (to the nanosecond) that `entry` records: an edit in place changes them.
bool is_as_recorded(int fd, const ManifestEntry& entry);
bool status_is_as_recorded(const struct stat& status, const ManifestEntry& entry);

// The entries (indexes into a manifest's entries) that are one inode, each group of at least two
// in manifest order.
using HardLinkGroups = std::vector<std::vector<std::size_t>>;

std::string hard_link_groups_text(const HardLinkGroups& groups);
// The groups stored as `text`, for a manifest of `entries` entries; nullopt when it is not such a text.
std::optional<HardLinkGroups> parse_hard_link_groups(std::string_view text, std::size_t entries);

// Makes every file and link of the tree at `root`, which `manifest` describes, an object, unless
// it is one already: a file is linked, a link's target written. Returns the directories written
// into, which the caller flushes (a push, with its tree). Fails with ESTALE when a file is not
// what the manifest records (edited in place), and with the system's error.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> link_tree_objects(
    const std::string& package_directory, const std::string& root, const Manifest& manifest);

// link_tree_objects(), flushed to stable storage before it returns, and the tree's hard-link
// groups. Its errors; ESTALE: the version keeps its tree.
[[nodiscard]] std::expected<HardLinkGroups, std::error_code> store_tree_objects(const std::string& package_directory,
                                                                               const std::string& root,
                                                                               const Manifest& manifest);

// The hard-link groups of the tree at `root`, which `manifest` describes, from the listings of
// its directories. The system's error when one cannot be listed.
[[nodiscard]] std::expected<HardLinkGroups, std::error_code> tree_hard_link_groups(const std::string& root,
                                                                                  const Manifest& manifest);

// Builds the tree `manifest` and `groups` describe at `destination` (a new directory) from the
// objects, times settled. Fails with ENOENT when an object is missing, EBADMSG when an object is
// not what its name records (edited in place), and with the system's error; what was built then
// stays for the caller to remove.
[[nodiscard]] std::error_code build_version_tree(const std::string& package_directory, const Manifest& manifest,
                                                 const HardLinkGroups& groups, const std::string& destination);

// The time that every directory and link of a stored tree carries: the newest time of its files
// (0 when it has none). Times of directories change with every entry made or removed in them,
// so a tree keeps none of its own, and a tree built back would not carry the pushed one's.
struct timespec tree_time(const Manifest& manifest);

// Sets tree_time() on the top of the tree at `root` and on every directory and link `manifest`
// lists. Fails with the system's error.
[[nodiscard]] std::error_code settle_tree_times(const std::string& root, const Manifest& manifest);

// What the object of `entry` holds, as an entry of the same path (for a link, whose object is its
// target's text: the entry's kind, mode and time with the object's size and digest), or why it
// cannot be read ("missing", "cannot be read: ..."). Equal to `entry` when the object is whole.
std::expected<ManifestEntry, std::string> stored_object_entry(const std::string& package_directory,
                                                              const ManifestEntry& entry);

// Removes every object not in `kept` (object names); returns how many went. Under the package's
// exclusive lock: nothing builds a tree meanwhile.
std::size_t remove_unkept_objects(const std::string& package_directory, const std::unordered_set<std::string>& kept);

}  // namespace pelk::store
