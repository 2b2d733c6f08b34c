/*
 * Keeps the history of a package's pushed trees. Each version has a directory with a record and a
 * compressed manifest, while its content is the current `repo`, a tree in the version's own slot,
 * or objects from which a tree can be built again. The inode number in a record ties it to its
 * tree across renames, and comparing it with that of `repo` tells which version is current.
 * Readers go through open_version(), which fills an empty slot when needed; compact_versions()
 * turns trees into objects, apply_retention() drops old versions, and sweep_versions() settles
 * what an interrupted operation left.
 */
#include "store/version_history.h"

#include "package/data_layout.h"
#include "pelk_common/files.h"
#include "pelk_common/gzip_text.h"
#include "pelk_common/log.h"
#include "store/flush_tree.h"
#include "store/object_collector.h"
#include "store/package_lock.h"
#include "store/private_names.h"
#include "store/pull_cache.h"
#include "store/remove_tree.h"
#include "store/retired_trees.h"
#include "store/version_objects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace pelk::store {
namespace {

constexpr std::string_view kRecordName = "version.json";
constexpr std::string_view kManifestName = "manifest.gz";  // gzip: a manifest is ~130 bytes an entry
constexpr std::string_view kHardLinksName = "hard-links";
constexpr std::string_view kNewVersionPrefix = ".new-";  // versions being stored, trees being built
// Begins with kNewVersionPrefix, so sweep_versions() finds unfinished trees by that one prefix
// too.
constexpr std::string_view kNewTreePrefix = ".new-tree-";
constexpr std::uint64_t kRecordSizeLimit = 64 * 1024;
constexpr std::uint64_t kManifestSizeLimit = 1ull << 30;

std::string record_text(const VersionRecord& record) {
  boost::json::object object;
  object["id"] = record.id;
  object["pushed_ns"] = record.pushed_ns;
  object["pusher"] = record.pusher;
  object["size"] = record.size;
  object["entries"] = record.entries;
  object["tree_inode"] = record.tree_inode;
  return boost::json::serialize(object);
}

std::expected<VersionRecord, std::error_code> parse_record(std::string_view text, std::string_view id) {
  const auto bad = std::unexpected(std::make_error_code(std::errc::bad_message));
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return bad;
  const auto& object = value.get_object();
  VersionRecord record;
  // at() throws for a missing member, as_string() and to_number() for one of the wrong type, and
  // to_number() also for a number out of range. The catch turns them all into bad_message, so a
  // record is read whole or not at all.
  try {
    record.id = std::string(object.at("id").as_string());
    record.pushed_ns = object.at("pushed_ns").to_number<std::int64_t>();
    record.pusher = std::string(object.at("pusher").as_string());
    record.size = object.at("size").to_number<std::uint64_t>();
    record.entries = object.at("entries").to_number<std::uint64_t>();
    record.tree_inode = object.at("tree_inode").to_number<std::uint64_t>();
  } catch (const std::exception&) {
    return bad;
  }
  // The record must carry the id it was asked for by, so a version directory copied under another
  // name is not taken for that version.
  if (record.id != id) return bad;
  return record;
}

// Every readable record of the package, by id.
std::map<std::string, VersionRecord> read_all_records(const std::string& package_directory) {
  std::map<std::string, VersionRecord> records;
  const std::string directory = versions_dir(package_directory);
  DirectoryHandle listing(::opendir(directory.c_str()));
  if (!listing) return records;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!is_version_id(name)) continue;
    // A record that cannot be read is passed over, so that one damaged version does not hide the
    // others. The name is copied because the view points into readdir()'s buffer, which the next
    // call may overwrite.
    if (auto record = read_version_record(package_directory, name)) records.emplace(std::string(name), *record);
  }
  return records;
}

// A version is listed when it is current, compact, or holds its tree.
bool is_complete(const std::string& package_directory, const VersionRecord& record, bool current) {
  // A record that names a tree is not enough by itself: when that tree is neither `repo` nor in
  // the slot, there is nothing to read the version from.
  return current || record.compact() || directory_inode(version_tree(package_directory, record.id)) != 0;
}

// Writes `content` at `path` through a temporary name beside it.
std::error_code replace_file(const std::string& path, std::string_view content) {
  // Placed in the same directory because rename() cannot cross file systems. The rename swaps the
  // content in one step, so a reader finds either the old file or the new one whole.
  const std::string temporary = join_path(path.substr(0, path.rfind('/')), random_name(kNewVersionPrefix));
  std::error_code error = write_whole_file(temporary, content);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno_code();
  if (error) ::unlink(temporary.c_str());
  return error;
}

// Makes the non-current version `record`, whose tree is in its slot, compact (compact_versions):
// its objects and hard-link list are flushed, its record rewritten unflushed (added to `unflushed`).
bool compact_version(const std::string& package_directory, VersionRecord record, std::vector<std::string>& unflushed,
                     const Manifest* known) {
  // Each failure below ends here with false and the record still naming its tree, so the version
  // remains readable and a later call can try again.
  auto log_kept = [&](std::string_view why) {
    logger(LogTarget::model).debug("version {} keeps its tree: {}", record.id, why);
    return false;
  };
  const std::string tree = version_tree(package_directory, record.id);
  std::expected<Manifest, std::error_code> read;
  // `known` saves reading the manifest when it describes this very version. Otherwise it is
  // pointed at the manifest held in `read`, which therefore has to live as long as the function.
  if (known == nullptr || known->id != record.id) {
    read = read_manifest(package_directory, record.id);
    if (!read) return log_kept(read.error().message());
    known = &*read;
  }
  auto groups = store_tree_objects(package_directory, tree, *known);
  if (!groups) return log_kept(groups.error().message());
  const std::string links = join_path(version_dir(package_directory, record.id), kHardLinksName);
  if (!groups->empty()) {
    if (auto error = replace_file(links, hard_link_groups_text(*groups))) return log_kept(error.message());
  } else if (::unlink(links.c_str()) != 0 && errno != ENOENT) {  // a list of an earlier tree of this version
    return log_kept(errno_code().message());
  }
  // The record changes last. Once it holds zero the version counts as readable without its tree,
  // so the objects and the hard-link list must be in place by then. `record` is a copy, and the
  // caller's still has the old number.
  record.tree_inode = 0;
  if (auto error = store_version_record(package_directory, record, nullptr, &unflushed)) return log_kept(error.message());
  return true;
}

}  // namespace

// Returns 0 when there is no directory at `path`; lstat() makes a symbolic link to a directory
// count as none. A compacted record holds 0 as well, so callers must test the inode of `repo` for
// 0 before comparing, or every compacted version would pass for current while `repo` is missing.
std::uint64_t directory_inode(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_ino);
}

std::string versions_dir(const std::string& package_directory) {
  return join_path(package_directory, kVersionsDirectory);
}

std::string version_dir(const std::string& package_directory, std::string_view id) {
  return join_path(versions_dir(package_directory), id);
}

std::string version_tree(const std::string& package_directory, std::string_view id) {
  return join_path(version_dir(package_directory, id), "tree");
}

// Stores a new version, or only replaces the record of one already stored, in which case
// `manifest` is ignored. A new version is put together under a temporary name and renamed into
// place, so its directory does not appear without a record. With `unflushed` given, files are
// written without a flush and the paths that need one are appended to it.
std::error_code store_version_record(const std::string& package_directory, const VersionRecord& record,
                                     const Manifest* manifest, std::vector<std::string>* unflushed) {
  const bool flush = unflushed == nullptr;
  const std::string versions = versions_dir(package_directory);
  if (::mkdir(versions.c_str(), 0777) != 0 && errno != EEXIST) return errno_code();
  const std::string home = version_dir(package_directory, record.id);
  struct stat status {};
  if (::lstat(home.c_str(), &status) == 0) {
    // A version stored before: its manifest is the same text by its id; the record is replaced.
    const std::string temporary = join_path(home, random_name(kNewVersionPrefix));
    if (auto error = write_whole_file(temporary, record_text(record), flush)) {
      ::unlink(temporary.c_str());
      return error;
    }
    if (::rename(temporary.c_str(), join_path(home, kRecordName).c_str()) != 0) {
      std::error_code error = errno_code();
      ::unlink(temporary.c_str());
      return error;
    }
    // The directory is listed beside the file because flushing a file does not make its new name
    // durable; that takes a flush of the directory holding the name.
    if (!flush) unflushed->insert(unflushed->end(), {join_path(home, kRecordName), home});
    return {};
  }
  const std::string temporary = join_path(versions, random_name(kNewVersionPrefix));
  if (::mkdir(temporary.c_str(), 0777) != 0) return errno_code();
  std::error_code error;
  if (manifest != nullptr) {
    // The fastest level: a push waits for it, and it costs 10% more bytes than the default.
    auto compressed = gzip_text(manifest->text, 1);
    error = compressed ? write_whole_file(join_path(temporary, kManifestName), *compressed, flush)
                       : std::make_error_code(std::errc::not_enough_memory);
  }
  if (!error) error = write_whole_file(join_path(temporary, kRecordName), record_text(record), flush);
  // rename() refuses to replace a directory that is not empty, so a version stored meanwhile under
  // the same id is not overwritten; the temporary one is removed instead.
  if (!error && ::rename(temporary.c_str(), home.c_str()) != 0) error = errno_code();
  if (error) {
    remove_tree(temporary);
    return error;
  }
  if (!flush) {
    // One directory more than for a replaced record: `home` is itself a new name, held by
    // `versions`.
    unflushed->insert(unflushed->end(), {join_path(home, kRecordName), home, versions});
    if (manifest != nullptr) unflushed->push_back(join_path(home, kManifestName));
  }
  return {};
}

std::expected<VersionRecord, std::error_code> read_version_record(const std::string& package_directory,
                                                                  std::string_view id) {
  // The id becomes part of a path, so it is checked first; a malformed one is reported like a
  // version that does not exist.
  if (!is_version_id(id)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto text = read_whole_file(join_path(version_dir(package_directory, id), kRecordName), kRecordSizeLimit);
  if (!text) return std::unexpected(text.error());
  return parse_record(*text, id);
}

std::expected<std::string, std::error_code> read_manifest_text(const std::string& package_directory,
                                                               std::string_view id) {
  if (!is_version_id(id)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto stored = read_whole_file(join_path(version_dir(package_directory, id), kManifestName), kManifestSizeLimit);
  if (!stored) return std::unexpected(stored.error());
  // The limit is applied a second time, to the expanded text, because a small gzip file can expand
  // to a very large one.
  return gunzip_text(*stored, kManifestSizeLimit);
}

std::expected<Manifest, std::error_code> read_manifest(const std::string& package_directory, std::string_view id) {
  auto text = read_manifest_text(package_directory, id);
  if (!text) return std::unexpected(text.error());
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return std::move(*manifest);
}

// Puts a tree built from the manifest, the objects and the hard-link list into the version's slot,
// unless one is there already. It is built under a temporary name and renamed, so that readers do
// not meet a half-built tree. open_version() calls this under a shared package lock.
std::error_code build_version_slot(const std::string& package_directory, std::string_view id) {
  const std::string slot = version_tree(package_directory, id);
  if (directory_inode(slot) != 0) return {};
  auto manifest = read_manifest(package_directory, id);
  if (!manifest) return manifest.error();
  auto groups = stored_hard_links(package_directory, id, manifest->entries.size());
  if (!groups) return groups.error();
  const std::string building = join_path(versions_dir(package_directory), random_name(kNewTreePrefix));
  std::error_code error = build_version_tree(package_directory, *manifest, *groups, building);
  // A missing object is damage to a listed version, not a version that is not there.
  if (error == std::errc::no_such_file_or_directory) error = std::make_error_code(std::errc::bad_message);
  if (!error && ::rename(building.c_str(), slot.c_str()) != 0) {
    error = errno == EEXIST || errno == ENOTEMPTY ? std::error_code() : errno_code();  // built by another reader
  } else if (!error) {
    return {};
  }
  // Reached after a failure, and also when another reader filled the slot first. In the second
  // case `error` is empty and the call succeeds with the other reader's tree, this one being
  // surplus.
  remove_tree(building);
  return error;
}

std::expected<HardLinkGroups, std::error_code> stored_hard_links(const std::string& package_directory, std::string_view id,
                                                               std::size_t entries) {
  auto text = read_whole_file(join_path(version_dir(package_directory, id), kHardLinksName), kManifestSizeLimit);
  if (!text) {
    // No list means no hard links: compact_version() writes the file only when it found groups,
    // and otherwise deletes an older one.
    if (text.error() == std::errc::no_such_file_or_directory) return HardLinkGroups{};
    return std::unexpected(text.error());
  }
  auto groups = parse_hard_link_groups(*text, entries);
  if (!groups) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return std::move(*groups);
}

std::vector<ListedVersion> list_versions(const std::string& package_directory) {
  std::vector<ListedVersion> listed;
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  for (auto& [id, record] : read_all_records(package_directory)) {
    const bool current = current_inode != 0 && record.tree_inode == current_inode;
    if (!is_complete(package_directory, record, current)) continue;
    listed.push_back({std::move(record), current});
  }
  // Newest push first, which apply_retention() relies on to keep the latest versions. Equal times
  // are settled by id, so the order does not vary between calls.
  std::sort(listed.begin(), listed.end(), [](const ListedVersion& left, const ListedVersion& right) {
    if (left.record.pushed_ns != right.record.pushed_ns) return left.record.pushed_ns > right.record.pushed_ns;
    return left.record.id < right.record.id;
  });
  return listed;
}

std::optional<ListedVersion> find_version(const std::string& package_directory, std::string_view id) {
  auto record = read_version_record(package_directory, id);
  if (!record) return std::nullopt;
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  const bool current = current_inode != 0 && record->tree_inode == current_inode;
  if (!is_complete(package_directory, *record, current)) return std::nullopt;
  return ListedVersion{std::move(*record), current};
}

std::expected<OpenVersion, std::error_code> open_version(const std::string& package_directory, std::string_view id,
                                                        std::chrono::milliseconds lock_timeout) {
  // Trees can move between the lookup and the open. For example, a version found as current may be
  // pushed out of `repo` a moment later; the next round then looks it up again and finds it in its
  // slot or as objects.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto version = find_version(package_directory, id);
    if (!version) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string path =
        version->current ? join_path(package_directory, "repo") : version_tree(package_directory, id);
    if (!version->current && version->record.compact() && directory_inode(path) == 0) {
      // The lock is taken only when a tree has to be built; a version whose tree is already there
      // is opened without waiting.
      auto lock = PackageLock::acquire(package_directory, PackageLock::Mode::shared, lock_timeout);
      if (!lock) return std::unexpected(lock.error());
      if (!find_version(package_directory, id)) continue;  // removed, or made current, meanwhile
      if (auto error = build_version_slot(package_directory, id)) return std::unexpected(error);
    }
    auto tree = OpenSnapshot::open_tree(path);
    if (!tree) continue;
    // `repo` may have been exchanged after the lookup, and the opened tree's inode shows whether
    // it is still this version's. Trees in slots are not compared, since one built back from
    // objects has a new inode while its record holds 0.
    if (tree->identity().second != version->record.tree_inode && version->current) continue;
    return OpenVersion{std::move(*version), std::move(*tree)};
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Returns the slots whose content is now held as objects, leaving the trees themselves in place.
// Rewritten records are not flushed yet: if a tree were removed before the paths in `unflushed`
// are flushed, a crash could leave a record on disk that names a tree already gone.
std::vector<std::string> compact_versions(const std::string& package_directory, std::vector<std::string>& unflushed,
                                          const Manifest* known) {
  std::vector<std::string> trees;
  for (const auto& listed : list_versions(package_directory)) {
    if (listed.current) continue;
    const std::string tree = version_tree(package_directory, listed.record.id);
    const std::uint64_t inode = directory_inode(tree);
    if (inode == 0) continue;
    // A compact version's tree was built back for reading; another is made compact first.
    if (listed.record.compact() ||
        (inode == listed.record.tree_inode && compact_version(package_directory, listed.record, unflushed, known))) {
      trees.push_back(tree);
    }
  }
  return trees;
}

std::optional<VersionRecord> current_version(const std::string& package_directory) {
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  if (current_inode == 0) return std::nullopt;
  for (auto& [id, record] : read_all_records(package_directory)) {
    if (record.tree_inode == current_inode) return std::move(record);
  }
  // Also reached when `repo` exists but no readable record has its inode, as when the directory
  // was replaced by hand.
  return std::nullopt;
}

// The tree is retired first, and if that fails the record is untouched, so the version remains
// listed and can be removed later. Objects are not deleted here, because other versions may share
// them.
bool remove_version(const std::string& package_directory, std::string_view id) {
  const std::string tree = version_tree(package_directory, id);
  if (directory_inode(tree) != 0 && !retire_tree(package_directory, tree)) return false;
  remove_tree(version_dir(package_directory, id));
  remove_stored_version_archive(package_directory, id);
  return true;
}

std::vector<std::string> apply_retention(const std::string& package_directory, const HistorySettings& settings,
                                         std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto listed = list_versions(package_directory);
  // With keep = 3, two others stay beside a current version, or three when there is none.
  // Comparing before subtracting yields 0 for keep = 0, where a plain subtraction would wrap round
  // to a huge number.
  const bool has_current = std::any_of(listed.begin(), listed.end(), [](const auto& version) { return version.current; });
  // The current version holds one of the places whatever its age.
  const std::size_t others_kept = settings.keep > (has_current ? 1u : 0u) ? settings.keep - (has_current ? 1u : 0u) : 0;
  const auto max_age_ns =
      settings.max_age ? std::chrono::duration_cast<std::chrono::nanoseconds>(*settings.max_age).count() : 0;
  std::size_t kept = 0;
  for (const auto& version : listed) {
    if (version.current) continue;
    // A version exactly max_age old stays, and one with a push time ahead of `now` has a negative
    // age and is not too old.
    const bool too_old = settings.max_age && now_ns - version.record.pushed_ns > max_age_ns;
    // With others_kept = 2 and five others, the two newest raise `kept` to 2 and the remaining
    // three are removed. Age is tested separately, so a version can go even while places are free.
    if ((kept >= others_kept || too_old) && remove_version(package_directory, version.record.id)) {
      removed.push_back(version.record.id);
      continue;
    }
    // A version whose removal failed comes here too and takes up a place, since it is still
    // stored.
    ++kept;
  }
  // Requested once after the loop, as which objects are still needed depends on all the versions
  // that remain.
  if (!removed.empty()) collect_objects_later(package_directory);
  return removed;
}

void remove_unnamed_objects(const std::string& package_directory) {
  std::unordered_set<std::string> named;
  for (const auto& [id, record] : read_all_records(package_directory)) {
    auto manifest = read_manifest(package_directory, id);
    // A manifest that cannot be read stops the whole removal: the objects it names are unknown,
    // and going on would delete content its version still needs.
    if (!manifest) return;
    for (const auto& entry : manifest->entries) {
      // An object shared by several versions enters the set once and is kept as long as one
      // manifest names it.
      if (entry.kind != 'd') named.insert(object_name(entry));
    }
  }
  remove_unkept_objects(package_directory, named);
}

// The order of the steps matters. Unfinished directories go first, then misplaced trees are moved
// to their version or retired, then parked trees fill slots that are still empty. Versions without
// content are removed last, because an earlier removal could drop one whose tree was about to be
// found. No store or build may be running in this package, as its temporary directory would be
// removed too.
void sweep_versions(const std::string& package_directory) {
  const std::string versions = versions_dir(package_directory);
  {
    DirectoryHandle listing(::opendir(versions.c_str()));
    if (!listing) return;
    // Names are gathered before anything is removed, because readdir() makes no promise about
    // entries that change during the listing.
    std::vector<std::string> unfinished;
    while (struct dirent* entry = ::readdir(listing.get())) {
      if (std::string_view(entry->d_name).starts_with(kNewVersionPrefix)) unfinished.emplace_back(entry->d_name);
    }
    for (const auto& name : unfinished) remove_tree(join_path(versions, name));
  }
  auto records = read_all_records(package_directory);
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  std::map<std::uint64_t, std::string> owner_of;
  for (const auto& [id, record] : records) {
    // Compacted records are left out: they would share the key 0, which directory_inode() also
    // returns for a missing tree, and adopt() would then match nothing to a version.
    if (!record.compact()) owner_of[record.tree_inode] = id;
  }
  // Where a tree may be left that belongs in a version's slot: another version's slot (a restore's
  // exchange done, its rename not), or parked beside `repo` (the same in a two-step swap).
  auto adopt = [&](const std::string& tree) {
    auto owner = owner_of.find(directory_inode(tree));
    if (owner == owner_of.end() || owner->first == current_inode) return false;
    const std::string home = version_tree(package_directory, owner->second);
    // An occupied slot is left alone. The check is needed because rename() would silently replace
    // an empty directory.
    return directory_inode(home) == 0 && ::rename(tree.c_str(), home.c_str()) == 0;
  };
  for (const auto& [id, record] : records) {
    const std::string tree = version_tree(package_directory, id);
    const std::uint64_t inode = directory_inode(tree);
    // A tree built back for a compacted version gets past this test, as its record holds 0. No
    // owner is found for it, so it is retired, and it can be built from the objects again.
    if (inode == 0 || inode == record.tree_inode) continue;
    if (!adopt(tree)) (void)retire_tree(package_directory, tree);
  }
  // Left out while `repo` is missing, since a parked tree may then be the current one in the
  // middle of a swap.
  if (current_inode != 0) {
    std::vector<std::string> parked;
    {
      DirectoryHandle listing(::opendir(package_directory.c_str()));
      while (struct dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
        if (std::string_view(entry->d_name).starts_with(kParkedPrefix)) parked.emplace_back(entry->d_name);
      }
    }
    // The result is ignored on purpose: a parked tree that no version claims remains where it is.
    for (const auto& name : parked) adopt(join_path(package_directory, name));
  }
  for (const auto& [id, record] : records) {
    const bool current = current_inode != 0 && record.tree_inode == current_inode;
    // The slots are looked at afresh here, so a version that has just got its tree back is kept.
    if (!is_complete(package_directory, record, current)) remove_tree(version_dir(package_directory, id));
  }
}

}  // namespace pelk::store
