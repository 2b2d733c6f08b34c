#include "store/snapshot_store.h"

#include "metrics/server_metrics.h"

#include "package/model.h"
#include "pelk_common/files.h"
#include "pelk_common/log.h"
#include "store/flush_tree.h"
#include "store/free_space.h"
#include "store/growing_archive.h"
#include "store/package_lock.h"
#include "store/package_sweep.h"
#include "store/private_names.h"
#include "store/retired_trees.h"
#include "store/snapshot_check.h"
#include "store/snapshot_reader.h"
#include "store/snapshot_version.h"
#include "store/staging_directory.h"
#include "store/version_dedup.h"
#include "store/version_history.h"
#include "store/version_objects.h"
#include "store/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace pelk::store {
namespace {

unsigned retry_after_seconds(const SnapshotSettings& settings) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.lock_timeout).count();
  return static_cast<unsigned>(std::max<std::int64_t>(seconds, 1));
}

// Logs why a push of `name` was refused, as a warning (the default log level shows it: a refused
// push is the operator's business too), and returns `error` with the cause as its reason.
ApiError refuse_push(std::string_view name, std::string_view cause, ApiError error) {
  logger(LogTarget::model).warn("push to {} refused: {}", escape_controls(name), escape_controls(cause));
  return std::move(error).because(std::string{cause});
}

// Why an archive could not be unpacked; for a limit passed, the limit and the setting that sets it.
std::string unpack_failure(const std::error_code& error, const ArchiveLimits& limits) {
  std::string why = "the archive cannot be unpacked: " + error.message();
  if (error == ArchiveErrc::too_many_members) {
    return why + fmt::format(" ({}, limits.archive-members)", limits.max_members);
  }
  if (error == ArchiveErrc::path_too_long) {
    return why + fmt::format(" ({} bytes, limits.archive-path)", limits.max_path_length);
  }
  if (error == ArchiveErrc::too_large) {
    return why + fmt::format(" ({} bytes, limits.archive-size)", limits.max_total_bytes);
  }
  if (error == ArchiveErrc::over_ratio) {
    return why + fmt::format(" ({} times the archive's size, and {} bytes in any case; limits.archive-ratio)",
                             limits.max_ratio, limits.ratio_floor);
  }
  return why;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The word a push's outcome is counted under.
std::string_view push_outcome(const std::expected<void, ApiError>& result) {
  if (result) return "ok";
  return std::holds_alternative<ApiError::ServiceUnavailable>(result.error().kind) ? "busy" : "refused";
}

std::expected<PackageLock, ApiError> lock_package(std::string_view name, PackageLock::Mode mode,
                                                  const SnapshotSettings& settings) {
  const auto started = std::chrono::steady_clock::now();
  auto lock = PackageLock::acquire(package_dir(name), mode, settings.lock_timeout);
  metrics::lock_waited(seconds_since(started));
  if (lock) return std::move(*lock);
  if (lock.error() == std::errc::timed_out) {
    return std::unexpected(ApiError::unavailable(fmt::format("package {} is busy, try again later", name),
                                                 retry_after_seconds(settings)));
  }
  return std::unexpected(ApiError::internal());
}

// Versions walked within the last second, by tree. Repeated pulls of one snapshot then cost an
// open of the cached archive instead of a walk of the whole tree each. A push puts a new directory
// in place, so its version is walked at once; an edit by hand inside a tree shows within a second
// and one walk. A walk that failed (a tree put in place by hand past the pull's limits, say) is
// remembered for a minute: each pull would spend the same seconds of CPU to fail again.
// One walk per tree at a time: pulls that find a walk of their tree under way take the version
// before it while that is less than two seconds old, and otherwise wait for the walk's result
// rather than each walking the same tree again (eight at once took several times as long).
// Without the stand-in every pull of a busy tree waited for the walk once a second.
class VersionMemo {
 public:
  static constexpr auto kReuse = std::chrono::seconds(1);
  static constexpr auto kStandIn = std::chrono::seconds(2);  // the previous version, while a walk runs
  static constexpr auto kFailureReuse = std::chrono::seconds(60);
  using Version = std::expected<std::string, std::error_code>;

  static VersionMemo& instance() {
    static VersionMemo memo;
    return memo;
  }

  Version version_of(const OpenSnapshot& snapshot, const ArchiveLimits& limits) {
    const auto key = snapshot.identity();
    // A directory's inode number may be reused by the next tree: its change time tells them apart.
    struct stat root {};
    ::fstat(snapshot.tree_fd(), &root);
    const std::pair<std::int64_t, std::int64_t> root_changed{root.st_ctim.tv_sec, root.st_ctim.tv_nsec};
    std::promise<Version> walked;
    {
      std::unique_lock lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      auto found = versions_.find(key);
      if (found != versions_.end() && found->second.root_changed == root_changed &&
          now - found->second.walked < reuse_of(found->second.version)) {
        return found->second.version;
      }
      if (auto walking = walking_.find(key); walking != walking_.end()) {
        if (found != versions_.end() && found->second.version && found->second.root_changed == root_changed &&
            now - found->second.walked < kStandIn) {
          return found->second.version;
        }
        std::shared_future<Version> result = walking->second;
        lock.unlock();
        return result.get();
      }
      walking_.emplace(key, walked.get_future().share());
    }
    // A pull that joins this walk gets a version at most one walk older than its own would be.
    const auto started = std::chrono::steady_clock::now();
    Version version;
    try {
      version = snapshot_version(snapshot.root_path(), limits);
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        walking_.erase(key);
      }
      walked.set_exception(std::current_exception());
      throw;
    }
    {
      std::lock_guard lock(mutex_);
      walking_.erase(key);
      // A tree walked again just now keeps its version as the stand-in for the walk.
      std::erase_if(versions_, [&](const auto& entry) {
        return started - entry.second.walked >= reuse_of(entry.second.version) && !walking_.contains(entry.first);
      });
      versions_[key] = {version, started, root_changed};
    }
    walked.set_value(version);
    return version;
  }

 private:
  static std::chrono::steady_clock::duration reuse_of(const Version& version) {
    return version ? std::chrono::steady_clock::duration(kReuse) : std::chrono::steady_clock::duration(kFailureReuse);
  }

  struct Walked {
    Version version;
    std::chrono::steady_clock::time_point walked;
    std::pair<std::int64_t, std::int64_t> root_changed;
  };
  using TreeKey = std::pair<std::uint64_t, std::uint64_t>;
  std::mutex mutex_;
  std::map<TreeKey, Walked> versions_;
  std::map<TreeKey, std::shared_future<Version>> walking_;
};

// A replaced tree that cannot be retired stays under its private name; the next sweep removes it.
void retire_or_leave(const std::string& package_directory, const std::string& tree) {
  if (!retire_tree(package_directory, tree)) {
    logger(LogTarget::model).debug("replaced tree {} left for the next sweep", escape_controls(tree));
  }
}

// Puts `staging` in place of `snapshot` by two renames, the old tree parked under a private name in
// between; readers find the parked tree while `snapshot` is missing (open_current_snapshot). A crash
// between the renames leaves the parked tree, which the next sweep puts back.
std::error_code swap_in_two_steps(StagingDirectory& staging, const std::string& snapshot,
                                  const std::string& package_directory) {
  std::string parked = join_path(package_directory, random_name(kParkedPrefix));
  bool had_snapshot = ::rename(snapshot.c_str(), parked.c_str()) == 0;
  if (!had_snapshot && errno != ENOENT) return errno_code();
  if (::rename(staging.path().c_str(), snapshot.c_str()) != 0) {
    std::error_code error = errno_code();
    if (had_snapshot) ::rename(parked.c_str(), snapshot.c_str());
    return error;
  }
  staging.release();
  if (had_snapshot) retire_or_leave(package_directory, parked);
  return {};
}

// Puts `staging` in place of `snapshot` in one atomic exchange, so that readers see the old tree
// or the new one; the old tree is then retired. Without `atomic_exchange`, or where the file
// system has no exchange, the two-step swap.
std::error_code swap_into_place(StagingDirectory& staging, const std::string& snapshot,
                                const std::string& package_directory, bool atomic_exchange) {
  if (atomic_exchange) {
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, snapshot.c_str(), RENAME_EXCHANGE) == 0) {
      staging.release();  // it now holds the old tree
      retire_or_leave(package_directory, staging.path());
      return {};
    }
    if (errno == ENOENT) {  // no previous snapshot
      if (::rename(staging.path().c_str(), snapshot.c_str()) != 0) return errno_code();
      staging.release();
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return errno_code();
  }
  return swap_in_two_steps(staging, snapshot, package_directory);
}

}  // namespace

namespace {

std::expected<PushUpload, ApiError> open_upload_now(std::string_view name, std::optional<std::uint64_t> body_size) {
  if (!is_valid_package_name(name)) {
    return std::unexpected(refuse_push(name, "invalid package name", ApiError::internal()));
  }
  const std::string package_directory = package_dir(name);
  if (auto lock = PackageLock::try_acquire(package_directory, PackageLock::Mode::exclusive)) {
    ::unlink(upload_path(name).c_str());
    sweep_package_directory(package_directory);
  }
  if (auto room = make_room_for_push(name, body_size); !room) {
    return std::unexpected(refuse_push(name, room.error(), ApiError::insufficient_storage(room.error())));
  }
  auto upload = PushUpload::open(name);
  if (!upload) {
    std::string cause = upload.error() == std::errc::no_such_file_or_directory
                            ? std::string{"no such package: create it first (POST /api/pkg)"}
                            : "unable to store the upload, " + os_error_text(upload.error().value());
    return std::unexpected(refuse_push(name, cause, ApiError::internal()));
  }
  return std::move(*upload);
}

}  // namespace

std::expected<PushUpload, ApiError> open_push_upload(std::string_view name, std::optional<std::uint64_t> body_size) {
  const auto started = std::chrono::steady_clock::now();
  auto upload = open_upload_now(name, body_size);
  // A push refused before its body is read counts like one refused after (replace_snapshot).
  if (!upload) metrics::push_finished("refused", seconds_since(started));
  return upload;
}

namespace {

std::int64_t unix_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS; }

// Puts the tree at `incoming` in place of `snapshot` by two renames (the old tree parked between
// them, where readers find it), then moves the old tree to `old_home`, or retires it when
// `old_home` is empty. A crash between the renames leaves the parked tree, which the sweep puts
// back as `repo` or, once `repo` is the new tree, into the slot of the version it belongs to.
std::error_code swap_version_in_two_steps(const std::string& incoming, const std::string& snapshot,
                                          const std::string& package_directory, const std::string& old_home) {
  std::string parked = join_path(package_directory, random_name(kParkedPrefix));
  bool had_snapshot = ::rename(snapshot.c_str(), parked.c_str()) == 0;
  if (!had_snapshot && errno != ENOENT) return errno_code();
  if (::rename(incoming.c_str(), snapshot.c_str()) != 0) {
    std::error_code error = errno_code();
    if (had_snapshot) ::rename(parked.c_str(), snapshot.c_str());
    return error;
  }
  if (!had_snapshot) return {};
  if (old_home.empty()) {
    retire_or_leave(package_directory, parked);
  } else if (::rename(parked.c_str(), old_home.c_str()) != 0) {
    logger(LogTarget::model).debug("replaced tree {} left for the next sweep", escape_controls(parked));
  }
  return {};
}

// Puts the tree at `incoming` in place of `snapshot` in one atomic exchange; the old tree, left at
// `incoming`, then moves to `old_home` (or is retired when `old_home` is empty). Without the
// exchange, the two-step swap.
std::error_code swap_version_in(const std::string& incoming, const std::string& snapshot,
                                const std::string& package_directory, const std::string& old_home,
                                bool atomic_exchange) {
  if (atomic_exchange) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, snapshot.c_str(), RENAME_EXCHANGE) == 0) {
      if (old_home.empty()) {
        retire_or_leave(package_directory, incoming);
      } else if (::rename(incoming.c_str(), old_home.c_str()) != 0) {
        logger(LogTarget::model).debug("replaced tree {} left for the next sweep", escape_controls(incoming));
      }
      return {};
    }
    if (errno == ENOENT) {  // no previous snapshot
      if (::rename(incoming.c_str(), snapshot.c_str()) != 0) return errno_code();
      return {};
    }
    if (!exchange_unsupported(errno)) return errno_code();
  }
  return swap_version_in_two_steps(incoming, snapshot, package_directory, old_home);
}

// Puts the staged tree of a new version in place; the previous version's tree (`old_home`, the
// previous version's slot) keeps its files. The staged tree is moved into that slot first and
// exchanged with `repo` from there, so that the previous version is listed without a gap: before
// the exchange it is current, after it the slot holds its tree.
std::error_code swap_new_version_in(StagingDirectory& staging, const std::string& snapshot,
                                    const std::string& package_directory, const std::string& old_home,
                                    bool atomic_exchange) {
  if (old_home.empty()) return swap_into_place(staging, snapshot, package_directory, atomic_exchange);
  if (!atomic_exchange) {
    std::error_code error = swap_version_in_two_steps(staging.path(), snapshot, package_directory, old_home);
    if (!error) staging.release();
    return error;
  }
  if (::rename(staging.path().c_str(), old_home.c_str()) != 0) return errno_code();
  staging.release();
  if (::renameat2(AT_FDCWD, old_home.c_str(), AT_FDCWD, snapshot.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int error = errno;
  if (exchange_unsupported(error) && ::rename(old_home.c_str(), staging.path().c_str()) == 0) {
    std::error_code two_step = swap_version_in_two_steps(staging.path(), snapshot, package_directory, old_home);
    if (two_step) remove_tree(staging.path());
    return two_step;
  }
  remove_tree(old_home);  // the new tree, which did not get in
  return errno_code(error);
}

// After a tree was put in place: the cached archives of the replaced tree go, the renames are
// flushed, retention runs, and the package must load. The upload file goes on success.
std::expected<void, std::string> finish_swap(std::string_view name, const SnapshotSettings& settings,
                                             const Manifest* replaced = nullptr) {
  const std::string package_directory = package_dir(name);
  remove_cached_archives(package_directory);
  // The renames, and the versions kept compact now, in one flush; their trees go after it.
  std::vector<std::string> flushed = {package_directory};
  std::vector<std::string> compacted_trees;
  const bool has_versions = ::access(versions_dir(package_directory).c_str(), F_OK) == 0;
  if (has_versions) {
    flushed.push_back(versions_dir(package_directory));
    compacted_trees = compact_versions(package_directory, flushed, replaced);
  }
  if (auto error = flush_directories(flushed)) return std::unexpected("unable to flush, " + error.message());
  for (const auto& tree : compacted_trees) (void)retire_tree(package_directory, tree);  // else the sweep's
  if (has_versions) {
    const auto removed = apply_retention(package_directory, settings.history, std::chrono::system_clock::now());
    metrics::versions_removed(removed.size());
  }
  auto package = load_package(name, SnapshotEntries::checked);
  if (!package) return std::unexpected("the snapshot is in place, but the package does not load: " + package.error().reason);
  return {};
}

// Makes the stored, non-current version `version` current again; the caller holds the lock.
std::expected<void, std::string> swap_stored_version_in(std::string_view name, VersionRecord version,
                                                        std::string_view pusher, const SnapshotSettings& settings) {
  const std::string package_directory = package_dir(name);
  const std::optional<VersionRecord> previous = current_version(package_directory);
  version.pushed_ns = unix_now_ns();
  version.pusher = std::string(pusher);
  const std::string tree = version_tree(package_directory, version.id);
  if (version.compact()) {
    // Its tree is built back from the objects (or was, for a reader), and becomes `repo`.
    if (auto error = build_version_slot(package_directory, version.id)) {
      return std::unexpected("unable to build the version's tree, " + error.message());
    }
    if (auto error = flush_tree(tree)) return std::unexpected("unable to flush, " + error.message());
    version.tree_inode = directory_inode(tree);
  }
  if (auto error = store_version_record(package_directory, version, nullptr)) {
    return std::unexpected("unable to record the version, " + error.message());
  }
  const std::string old_home = previous ? version_tree(package_directory, previous->id) : std::string();
  if (auto error = swap_version_in(tree, snapshot_dir(name), package_directory, old_home, settings.atomic_exchange)) {
    return std::unexpected("unable to swap the version in, " + error.message());
  }
  return finish_swap(name, settings);
}

// Renews the push time and pusher of the current version, whose tree a push sent again.
std::expected<void, std::string> renew_current_version(std::string_view name, VersionRecord version,
                                                       std::string_view pusher) {
  version.pushed_ns = unix_now_ns();
  version.pusher = std::string(pusher);
  const std::string package_directory = package_dir(name);
  if (auto error = store_version_record(package_directory, version, nullptr)) {
    return std::unexpected("unable to record the version, " + error.message());
  }
  if (auto error = flush_directory(version_dir(package_directory, version.id))) {
    return std::unexpected("unable to flush, " + error.message());
  }
  // As after any push, the package must load (its Package.toml lies outside the snapshot).
  auto package = load_package(name, SnapshotEntries::checked);
  if (!package) return std::unexpected("the snapshot is in place, but the package does not load: " + package.error().reason);
  return {};
}

// A snapshot that is no version (put in place before history was on, or by hand) becomes one
// before a push replaces it, so that no push loses the tree it replaces: it is hashed once, and
// its directories and links get the tree's time, as a pushed tree's do. Its push time is when
// it was put in place. Nothing when there is no snapshot or it cannot be read as a version.
std::optional<VersionRecord> record_unversioned_tree(std::string_view name) {
  const std::string package_directory = package_dir(name);
  const std::string snapshot = snapshot_dir(name);
  struct stat status {};
  if (::lstat(snapshot.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  auto manifest = build_manifest(snapshot);
  if (!manifest || settle_tree_times(snapshot, *manifest)) return std::nullopt;
  const std::int64_t placed_ns = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
  VersionRecord record{manifest->id, placed_ns, "", manifest->file_bytes, manifest->entries.size(),
                       static_cast<std::uint64_t>(status.st_ino)};
  if (store_version_record(package_directory, record, &*manifest)) return std::nullopt;
  if (flush_directory(versions_dir(package_directory))) return std::nullopt;
  metrics::version_stored(manifest->file_bytes);
  return record;
}

// The push itself; replace_snapshot counts it.
std::expected<void, ApiError> replace_now(PushUpload upload, ReceivedBody body, const SnapshotSettings& settings,
                                          std::string_view pusher) {
  const std::string name = upload.package_name();
  auto refuse = [&](std::string_view cause, ApiError error = ApiError::internal()) {
    return std::unexpected(refuse_push(name, cause, std::move(error)));
  };
  const std::string package_directory = package_dir(name);
  auto lock = lock_package(name, PackageLock::Mode::exclusive, settings);
  if (!lock) {
    return refuse(lock.error().is_internal() ? "the package lock cannot be taken"
                                             : "the package is busy with another push",
                  lock.error());
  }
  const std::string archive = upload_path(name);
  if (auto error = upload.commit(archive)) return refuse("unable to keep the upload, " + os_error_text(error.value()));
  if (body == ReceivedBody::over_limit) {
    return refuse(fmt::format("the archive is larger than the push limit of {} bytes", kPushBodyLimit),
                  ApiError::bad_request("Incomplete upload"));
  }
  if (body == ReceivedBody::failed) return refuse("the body did not arrive whole");

  sweep_package_directory(package_directory);
  const bool history = settings.history.enabled();
  std::optional<VersionRecord> previous = history ? current_version(package_directory) : std::nullopt;
  if (history && !previous) previous = record_unversioned_tree(name);
  std::optional<Manifest> before;  // the previous version's manifest
  {
    auto created = StagingDirectory::create(package_directory);
    if (!created) return refuse("unable to make a staging directory, " + os_error_text(created.error().value()));
    std::optional<StagingDirectory> staging(std::move(*created));
    // The previous version's files, which an unchanged member becomes a link to.
    std::optional<PreviousVersionFiles> unchanged;
    if (previous) {
      if (auto text = read_manifest_text(package_directory, previous->id)) {
        if (auto parsed = parse_manifest(*text)) {
          before = std::move(*parsed);
          unchanged.emplace(snapshot_dir(name), *before);
        }
      }
    }
    auto extracted = extract_tarball(archive, staging->path(), settings.limits, nullptr, history,
                                     unchanged ? &*unchanged : nullptr);
    if (!extracted) return refuse(unpack_failure(extracted.error(), settings.limits));
    metrics::bytes_unpacked(extracted->unpacked_bytes);
    if (auto checked = check_staged_snapshot(staging->path(), extracted->symbolic_links); !checked) {
      return refuse("the unpacked snapshot is not valid: " + checked.error());
    }
    // A tree that no pull could pack (links that multiply it past the pull's limits) is refused
    // here, once, rather than at every pull. The walk is the one a pull makes first.
    if (auto walked = snapshot_version(staging->path(), settings.limits); !walked) {
      return refuse("no pull could pack the snapshot, " + walked.error().message());
    }
    std::string old_home;
    std::vector<std::string> flushed_with_tree;  // the version's record and objects
    std::optional<VersionRecord> record_after_swap;  // a compact version's, pushed again
    if (history) {
      auto manifest = build_manifest(staging->path(), extracted->file_digests);
      if (!manifest) return refuse("unable to list the unpacked snapshot, " + manifest.error().message());
      // A tree stored already: the staged copy is not needed, and goes in the background.
      auto drop_staged_copy = [&] {
        if (retire_tree(package_directory, staging->path())) staging->release();
        staging.reset();
      };
      if (previous && previous->id == manifest->id) {
        // The tree the package already has: the version is pushed again.
        drop_staged_copy();
        if (auto renewed = renew_current_version(name, *previous, pusher); !renewed) return refuse(renewed.error());
        ::unlink(archive.c_str());
        return {};
      }
      // A stored version pushed again: it comes back as its own tree (a version that keeps one:
      // its archives are cached already), or as the staged copy (a compact version, when the
      // copy's files are linked alike: it is then the tree the objects would build, and saves
      // the build), or else as the tree built from its objects.
      auto stored = find_version(package_directory, manifest->id);
      auto bring_back_stored = [&]() -> std::expected<void, ApiError> {
        drop_staged_copy();
        if (auto swapped = swap_stored_version_in(name, stored->record, pusher, settings); !swapped) {
          return refuse(swapped.error());
        }
        ::unlink(archive.c_str());
        return {};
      };
      if (stored && !stored->record.compact()) return bring_back_stored();
      std::uint64_t linked_bytes = 0;
      if (before) {
        linked_bytes = unchanged->linked().bytes +
                       link_unchanged_files(staging->path(), *manifest, snapshot_dir(name), *before).bytes;
      }
      if (stored && stored_hard_links(package_directory, manifest->id, manifest->entries.size()) !=
                        tree_hard_link_groups(staging->path(), *manifest)) {
        return bring_back_stored();
      }
      // Directories and links carry the tree's time, which a tree built back from the objects
      // gets too: its pull is then this tree's, byte for byte.
      if (auto error = settle_tree_times(staging->path(), *manifest)) {
        return refuse("unable to set the snapshot's times, " + error.message());
      }
      // Its files become objects now, flushed with the tree, so that keeping it compact once it
      // is replaced writes nearly nothing. Should that fail here, it is done then.
      if (auto linked = link_tree_objects(package_directory, staging->path(), *manifest)) {
        flushed_with_tree = std::move(*linked);
      } else {
        logger(LogTarget::model).debug("files of {} not stored as objects yet: {}", escape_controls(name),
                                       linked.error().message());
      }
      if (!stored) metrics::version_stored(manifest->file_bytes - std::min(linked_bytes, manifest->file_bytes));
      VersionRecord record{manifest->id, unix_now_ns(), std::string(pusher), manifest->file_bytes,
                           manifest->entries.size(), directory_inode(staging->path())};
      // A new version's record comes before the exchange, and lists it once its tree is in
      // place. A compact version's record is rewritten only after it: until then it stays listed
      // as it was, whatever becomes of this push.
      if (stored) {
        record_after_swap = record;
      } else if (auto error = store_version_record(package_directory, record, &*manifest, &flushed_with_tree)) {
        return refuse("unable to record the version, " + error.message());
      }
      if (previous) old_home = version_tree(package_directory, previous->id);
    }
    if (auto error = flush_tree(staging->path(), flushed_with_tree)) return refuse("unable to flush, " + error.message());
    if (auto error = swap_new_version_in(*staging, snapshot_dir(name), package_directory, old_home,
                                         settings.atomic_exchange)) {
      return refuse("unable to swap the snapshot in, " + error.message());
    }
    // Cut short here, the snapshot is no version for a moment: the next push records it (as
    // record_unversioned_tree does), as this same version.
    if (record_after_swap) {
      if (auto error = store_version_record(package_directory, *record_after_swap, nullptr)) {
        return refuse("unable to record the version, " + error.message());
      }
      if (auto error = flush_directory(version_dir(package_directory, record_after_swap->id))) {
        return refuse("unable to flush, " + error.message());
      }
    }
  }  // a staging directory still owned here (a failure) is removed
  if (auto finished = finish_swap(name, settings, before ? &*before : nullptr); !finished) {
    return refuse(finished.error());
  }
  ::unlink(archive.c_str());  // a leftover upload file does no harm
  return {};
}

}  // namespace

std::expected<void, ApiError> replace_snapshot(PushUpload upload, ReceivedBody body, const SnapshotSettings& settings,
                                               std::string_view pusher) {
  const auto started = std::chrono::steady_clock::now();
  auto result = replace_now(std::move(upload), body, settings, pusher);
  metrics::push_finished(push_outcome(result), seconds_since(started));
  return result;
}

std::expected<VersionRecord, ApiError> restore_version(std::string_view name, std::string_view id,
                                                       const SnapshotSettings& settings, std::string_view pusher) {
  auto not_found = [&] { return ApiError::not_found(fmt::format("version {} of {} does not exist", id, name)); };
  if (!is_valid_package_name(name) || !is_version_id(id)) return std::unexpected(not_found());
  const std::string package_directory = package_dir(name);
  auto lock = lock_package(name, PackageLock::Mode::exclusive, settings);
  if (!lock) return std::unexpected(lock.error());
  sweep_package_directory(package_directory);
  auto refuse = [&](std::string_view cause) {
    logger(LogTarget::model).warn("restore of {} to {} refused: {}", escape_controls(name), id, escape_controls(cause));
    return std::unexpected(ApiError::internal().because(std::string(cause)));
  };
  auto version = find_version(package_directory, id);
  if (!version) return std::unexpected(not_found());
  if (version->current) {
    if (auto renewed = renew_current_version(name, version->record, pusher); !renewed) return refuse(renewed.error());
  } else if (auto swapped = swap_stored_version_in(name, version->record, pusher, settings); !swapped) {
    return refuse(swapped.error());
  }
  auto restored = read_version_record(package_directory, id);
  if (!restored) return refuse("the version's record cannot be read again");
  return *restored;
}

namespace {

// The pull of the tree `snapshot` holds, its archive cached under `key`. `stored_version`: the
// tree is a stored version's, which no push changes, so its archive is named whenever the tree is
// still in its place when the pack ends.
std::expected<PullPlan, ApiError> plan_tree_pull(std::string_view name, std::shared_ptr<OpenSnapshot> snapshot,
                                                 std::string key, bool stored_version, const SnapshotSettings& settings,
                                                 bool head_only, std::chrono::steady_clock::time_point started) {
  auto refuse = [&](const std::error_code& error) {
    logger(LogTarget::model).debug("pull of {} refused: {}", escape_controls(name), error.message());
    metrics::pull_finished("failed", seconds_since(started));
    return std::unexpected(ApiError::internal());
  };
  // A pull answered from the cache is counted when it is planned; a packed one when its pack ends.
  auto from_cache = [&](PullPlan& plan) -> PullPlan {
    if (!head_only) {
      metrics::pull_cache_lookup(true);
      metrics::pull_finished("cached", seconds_since(started));
    }
    return std::move(plan);
  };
  PullPlan plan;
  plan.version = std::move(key);
  const std::string package_directory = package_dir(name);
  std::shared_ptr<GrowingArchive> growing;
  bool packs = false;
  if (settings.pull_cache) {
    plan.cached = open_cached_archive(package_directory, plan.version);
    if (plan.cached) return from_cache(plan);
    if (head_only) return plan;
    // Join the pack of this version under way in this process, or start it. While another process
    // packs it, wait for its archive (that pack runs at full speed too), a lock wait like any other.
    for (int attempt = 0; attempt < 3 && !growing; ++attempt) {
      bool busy = false;
      auto joined = GrowingArchive::join_or_start(
          package_directory, plan.version, [&]() -> std::optional<std::pair<CacheWriter, PackTicket>> {
            auto ticket = PackTicket::take_or_wait(package_directory, plan.version, std::chrono::milliseconds(0));
            if (!ticket) {
              busy = true;
              return std::nullopt;
            }
            auto writer = CacheWriter::create(package_directory, plan.version, settings.pull_cache_size);
            if (!writer) return std::nullopt;
            return std::pair{std::move(*writer), std::move(*ticket)};
          });
      if (joined) {
        // A pack that has just ended, its archive not named yet, serves as the cache would.
        if (!joined->packs) plan.cached = joined->archive->completed();
        if (plan.cached) return from_cache(plan);
        growing = std::move(joined->archive);
        packs = joined->packs;
        break;
      }
      if (!busy) break;  // no room or no unnamed files: packed for this pull alone
      const auto waiting = std::chrono::steady_clock::now();
      (void)PackTicket::take_or_wait(package_directory, plan.version, settings.lock_timeout);  // then look again
      metrics::lock_waited(seconds_since(waiting));
      plan.cached = open_cached_archive(package_directory, plan.version);
      if (plan.cached) return from_cache(plan);
    }
    metrics::pull_cache_lookup(growing != nullptr && !packs);
  }
  // The pack opens every file: one it cannot open fails here, before a byte is sent.
  if (packs || !growing) {
    if (auto error = check_packable(snapshot->root_path(), settings.limits)) return refuse(error);
  }

  PackOptions options;
  options.limits = settings.limits;
  options.threads = settings.pack_threads;
  plan.pack = [snapshot, growing, packs, options, limits = settings.limits, version = plan.version, started,
               stored_version](
                  const PackSink& sink, const std::atomic<bool>* stop) -> std::error_code {
    const std::string& root = snapshot->root_path();
    PackOptions own = options;
    own.stop = stop;
    auto counted = [&](const char* data, std::size_t size) -> std::error_code {
      if (!growing) metrics::bytes_packed(size);
      return sink(data, size);
    };
    auto finished = [&](std::error_code error, std::string_view outcome) {
      metrics::pull_finished(error ? "failed" : outcome, seconds_since(started));
      return error;
    };
    if (!growing) return finished(pack_directory(root, counted, own), "packed");

    // The pack into the cache runs on a thread of its own at full speed; this pull reads it as it
    // grows. A client that goes leaves it to finish for the cache.
    if (packs) {
      // Named only when the tree is still the snapshot and still this version: a tree edited while
      // it was packed gives an archive that no version names.
      GrowingArchive::start_pack(growing, root, options, [snapshot, limits, version, stored_version] {
        if (!snapshot->is_current()) return false;
        if (stored_version) return true;
        auto after = snapshot_version(snapshot->root_path(), limits);
        return after && *after == version;
      });
    }
    std::uint64_t sent = 0;
    std::error_code error;
    switch (growing->stream_to(counted, sent, stop)) {
      case GrowingArchive::ReadEnd::complete:
        break;
      case GrowingArchive::ReadEnd::dropped: {
        // The same bytes again from a pack of this pull's own, less what was sent already.
        std::uint64_t skip = sent;
        auto rest = [&](const char* data, std::size_t size) -> std::error_code {
          if (skip >= size) {
            skip -= size;
            return {};
          }
          data += skip;
          size -= static_cast<std::size_t>(skip);
          skip = 0;
          metrics::bytes_packed(size);
          return sink(data, size);
        };
        error = pack_directory(root, rest, own);
        break;
      }
      case GrowingArchive::ReadEnd::failed:
        error = growing->error() ? growing->error() : std::make_error_code(std::errc::io_error);
        break;
      case GrowingArchive::ReadEnd::stopped:
        error = std::make_error_code(std::errc::operation_canceled);
        break;
    }
    return finished(error, packs ? "packed" : "cached");
  };
  return plan;
}

}  // namespace

std::expected<PullPlan, ApiError> plan_pull(std::string_view name, const SnapshotSettings& settings,
                                            bool head_only) {
  const auto started = std::chrono::steady_clock::now();
  auto not_found = [&] {
    metrics::pull_finished("not_found", seconds_since(started));
    return ApiError::not_found(fmt::format("repo with name {} does not exist", name));
  };
  if (!load_package(name, SnapshotEntries::checked)) return std::unexpected(not_found());
  auto opened = OpenSnapshot::open(name);
  if (!opened) return std::unexpected(not_found());
  auto snapshot = std::make_shared<OpenSnapshot>(std::move(*opened));
  auto version = VersionMemo::instance().version_of(*snapshot, settings.limits);
  if (!version) {
    logger(LogTarget::model).debug("pull of {} refused: {}", escape_controls(name), version.error().message());
    metrics::pull_finished("failed", seconds_since(started));
    return std::unexpected(ApiError::internal());
  }
  return plan_tree_pull(name, std::move(snapshot), *version, false, settings, head_only, started);
}

std::expected<PullPlan, ApiError> plan_version_pull(std::string_view name, std::string_view id,
                                                    const SnapshotSettings& settings, bool head_only) {
  const auto started = std::chrono::steady_clock::now();
  auto not_found = [&] {
    metrics::pull_finished("not_found", seconds_since(started));
    return ApiError::not_found(fmt::format("version {} of {} does not exist", id, name));
  };
  if (!is_valid_package_name(name) || !is_version_id(id)) return std::unexpected(not_found());
  auto opened = open_version(package_dir(name), id, settings.lock_timeout);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::unexpected(not_found());
    logger(LogTarget::model).warn("pull of version {} of {} refused: {}", id, escape_controls(name),
                                  opened.error().message());
    metrics::pull_finished("failed", seconds_since(started));
    return std::unexpected(ApiError::internal());
  }
  if (opened->version.current) return plan_pull(name, settings, head_only);
  auto snapshot = std::make_shared<OpenSnapshot>(std::move(opened->tree));
  return plan_tree_pull(name, std::move(snapshot), stored_version_cache_key(id), true, settings, head_only, started);
}

}  // namespace pelk::store
