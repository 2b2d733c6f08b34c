#pragma once
// The versions a package keeps: every accepted push becomes a version, named by the id of its
// manifest (archive/tree_manifest.h), and older versions stay browsable and pullable until retention
// removes them. Layout inside the package directory:
//   .versions/ID/version.json   the record: id, pushed time, pusher, size, entry count, tree inode
//   .versions/ID/manifest.gz    the canonical manifest, gzip-compressed; its text's SHA-256 is ID
//   .versions/ID/hard-links     the paths that are one inode, when there are any (version_objects.h)
//   .versions/ID/tree/          the tree of a version that is not the current one, while it has one
//   .versions/objects/          the files of the versions, each stored once (version_objects.h)
// The current version's tree is `repo` itself: its record names the inode of the directory that
// became `repo`, and no other version's tree has that inode, so "which version is current" needs
// no file of its own and changes in the same atomic exchange that replaces `repo`.
// A push makes its files objects before its tree goes in place, and the version it replaced is
// kept compact once it is (compact_versions): its record names no tree (inode 0), and its tree
// is retired. Reading it
// as a tree builds one back in its slot (open_version), which the next push retires again.
// A version is listed when it is complete: current, compact, or holding its tree. A record of none
// of these (a push that died before its exchange, a removal that died half way) is not listed, and
// the sweep removes it. Records and manifests are written under a temporary name and renamed in.

#include "store/snapshot_reader.h"
#include "archive/tree_manifest.h"
#include "store/version_objects.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelk::store {

inline constexpr std::string_view kVersionsDirectory = ".versions";

struct HistorySettings {
  unsigned keep = 10;  // versions kept per package, the current one included; 0: no history
  std::optional<std::chrono::seconds> max_age;  // older versions go (never the current one)
  bool enabled() const { return keep > 0; }
};

struct VersionRecord {
  std::string id;
  std::int64_t pushed_ns = 0;  // Unix time of the push (or the restore that made it current again)
  std::string pusher;          // the token's name; empty when tokens are off
  std::uint64_t size = 0;      // bytes of its regular files
  std::uint64_t entries = 0;   // entries of its tree
  std::uint64_t tree_inode = 0;  // 0: kept compact, its files in the object store

  bool compact() const { return tree_inode == 0; }
};

struct ListedVersion {
  VersionRecord record;
  bool current = false;
};

std::string versions_dir(const std::string& package_directory);
std::string version_dir(const std::string& package_directory, std::string_view id);
std::string version_tree(const std::string& package_directory, std::string_view id);

// Writes `record`, and `manifest` when given, as version record.id: a new version's directory is
// made under a temporary name and renamed in; an existing one gets its record replaced by rename.
// The system's error when a write fails; nothing half-written stays visible. The files written
// are flushed before they are renamed in, unless `unflushed` is given: their paths are added to
// it then, for the caller to flush (with the tree they belong to, say) before relying on them.
[[nodiscard]] std::error_code store_version_record(const std::string& package_directory, const VersionRecord& record,
                                                   const Manifest* manifest,
                                                   std::vector<std::string>* unflushed = nullptr);

// The record of `id`; ENOENT when there is none, EBADMSG when it cannot be read as one.
[[nodiscard]] std::expected<VersionRecord, std::error_code> read_version_record(const std::string& package_directory,
                                                                               std::string_view id);

// The stored manifest text of `id`; the system's error (ENOENT: no such version).
[[nodiscard]] std::expected<std::string, std::error_code> read_manifest_text(const std::string& package_directory,
                                                                            std::string_view id);

// The complete versions of the package, newest push first. Lock-free: records only ever appear
// and go by rename.
std::vector<ListedVersion> list_versions(const std::string& package_directory);

// The listed version `id`; nullopt when it is not listed.
std::optional<ListedVersion> find_version(const std::string& package_directory, std::string_view id);

// A listed version with its tree held open for reading (OpenSnapshot: a removal waits for the
// hold), `repo` for the current one. A compact version's tree is built in its slot first, under
// the package's shared lock (waiting at most `lock_timeout` for a push to end). ENOENT when `id`
// is not listed; a version that moves between `repo` and its own slot while it is opened (a push
// or restore) is looked up again. Else the error of the lock or of building the tree.
struct OpenVersion {
  ListedVersion version;
  OpenSnapshot tree;
};
[[nodiscard]] std::expected<OpenVersion, std::error_code> open_version(
    const std::string& package_directory, std::string_view id,
    std::chrono::milliseconds lock_timeout = std::chrono::seconds(10));

// Builds the tree of the compact version `id` in its slot from the objects (version_objects.h),
// unless a tree is there already. The caller holds the package lock, shared or exclusive, so
// that no object goes meanwhile. Fails with the system's error; EBADMSG when the manifest or the
// hard-link list cannot be read, or an object is missing or was edited in place.
[[nodiscard]] std::error_code build_version_slot(const std::string& package_directory, std::string_view id);

// The hard-link groups stored with `id`, a version of `entries` entries: none when it has no list;
// EBADMSG when the list cannot be read as one, else the system's error.
[[nodiscard]] std::expected<HardLinkGroups, std::error_code> stored_hard_links(const std::string& package_directory,
                                                                              std::string_view id, std::size_t entries);

// The manifest of `id`, read and parsed; EBADMSG when it cannot be parsed.
[[nodiscard]] std::expected<Manifest, std::error_code> read_manifest(const std::string& package_directory,
                                                                    std::string_view id);

// Keeps every listed version that is not current and holds its tree compact: its files become
// objects (flushed), and its record is rewritten to name no tree, unflushed: the paths to flush
// are added to `unflushed`. Returns the trees to retire once they are flushed: those of the
// versions made compact, and those built back for reading. A version whose tree was edited in
// place keeps its tree. `known`, when given, is the manifest of one of them (a push has it in
// memory). Under the package lock.
std::vector<std::string> compact_versions(const std::string& package_directory, std::vector<std::string>& unflushed,
                                          const Manifest* known = nullptr);

// The current version (the record whose tree is `repo`); nullopt when `repo` is no version (a tree
// from before history was on, or none).
std::optional<VersionRecord> current_version(const std::string& package_directory);

// Removes the non-current version `id`: its tree is retired first (it goes once its readers are
// done, retired_trees.h), which takes it off the list, then its record goes. Under the package
// lock. False when the tree could not be retired (nothing changed).
bool remove_version(const std::string& package_directory, std::string_view id);

// Removes the versions past `settings.keep` (newest kept, the current one always) and those pushed
// longer than `max_age` before `now`; the objects no version left names go soon after, in the
// background (object_collector.h). Under the package lock. Returns the ids removed.
std::vector<std::string> apply_retention(const std::string& package_directory, const HistorySettings& settings,
                                         std::chrono::system_clock::time_point now);

// Removes the objects that no record's manifest names; nothing when a manifest cannot be read.
// Under the package's exclusive lock: no tree is built from objects meanwhile.
void remove_unnamed_objects(const std::string& package_directory);

// Repairs the versions after a crash; the caller holds the package's exclusive lock:
// - records being written (temporary names) are removed;
// - a tree in the slot of a version it does not belong to goes to the version whose record names
//   its inode when that version has no tree and is not current (a restore that died between its
//   exchange and its rename), else it is retired (so is a tree built back for reading);
// - trees being built (temporary names) are removed;
// - records of versions neither current, nor compact, nor holding a tree are removed.
void sweep_versions(const std::string& package_directory);

// The inode of the directory at `path` (not followed when a link); 0 when there is none.
std::uint64_t directory_inode(const std::string& path);

}  // namespace pelk::store
