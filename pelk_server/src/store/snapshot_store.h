#pragma once
// The snapshot store: how a package's snapshot (DATA/repos/NAME/repo) is replaced by a push and
// read back by a pull. A push never leaves a mixed, missing or unloadable snapshot: the archive is
// unpacked into a staging directory beside `repo`, checked as a load would check it, made durable,
// and exchanged with `repo` in one atomic step; the replaced tree is retired and removed once no
// reader can be inside it. Pushes to one package are serialised by the package lock (exclusive for
// the commit of the upload, the unpack and the swap); no push waits for it longer than the lock
// timeout. Pulls take no package lock.

#include "archive/extract.h"
#include "archive/pack.h"
#include "package/api_error.h"
#include "store/pull_cache.h"
#include "store/push_upload.h"
#include "store/version_history.h"

#include <atomic>
#include <functional>
#include <optional>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelk::store {

struct SnapshotSettings {
  ArchiveLimits limits;
  std::chrono::milliseconds lock_timeout{std::chrono::seconds(30)};  // then ServiceUnavailable
  bool pull_cache = true;     // keep each pulled version's archive for the next pulls
  std::uint64_t pull_cache_size = 4ull << 30;  // bytes all kept archives hold at most (0: no cap)
  // Swap a new snapshot in with renameat2(RENAME_EXCHANGE); false forces the two-step swap that
  // file systems without the exchange get anyway (readers then see the parked previous tree).
  bool atomic_exchange = true;
  unsigned pack_threads = 0;  // deflate threads of a pack, 0: every core
  HistorySettings history;    // versions kept (version_history.h)
};

// The largest push body; one byte more is refused as an incomplete upload.
inline constexpr std::uint64_t kPushBodyLimit = 268'435'456;

// Opens the upload file of a push to `name` (see PushUpload::open). When no other push holds the
// package, the upload.tar.gz of an earlier failed push and abandoned upload files are removed
// first, so that their space is free for this body. InsufficientStorage when the file system then
// lacks room for `body_size` (the declared Content-Length; none for a body of unknown size) with
// the free-space margin, even once the uploads of other packages' failed pushes are counted
// (make_room_for_push, which removes them when they make the room); InternalServerError when the
// name is invalid or the file cannot be made (no such package). Each refusal is logged as a
// warning and carries its cause as the reason.
[[nodiscard]] std::expected<PushUpload, ApiError> open_push_upload(std::string_view name,
                                                                   std::optional<std::uint64_t> body_size);

// How the body of a push arrived.
enum class ReceivedBody {
  complete,    // every byte, within the push limit
  over_limit,  // the body went on past the push limit; what was received is kept
  failed,      // the connection or the upload file failed part way
};

// Replaces the snapshot of `upload.package_name()` with the archive in `upload`.
// - The package lock is not granted within the lock timeout: ServiceUnavailable; the upload is
//   dropped and nothing changes.
// - Under the lock the upload becomes upload.tar.gz (whatever `body` says). `over_limit`:
//   BadRequest "Incomplete upload"; `failed`: InternalServerError.
// - Leftovers of pushes that died are swept (package_sweep.h).
// - The archive is unpacked into a staging directory within `settings.limits` and checked
//   (check_staged_snapshot). A damaged archive, a limit passed, a full disk, an invalid Pelk.toml
//   or a link that does not resolve: InternalServerError; `repo` and upload.tar.gz stay, the
//   staging directory is removed.
// - The staged tree is flushed to disk, exchanged with `repo` (or, without `atomic_exchange` or where
//   the file system has no exchange, put in place by two renames with the old tree parked), and the
//   package directory flushed.
// - The package is loaded: its error when it does not load (only Package.toml, which lies outside
//   the snapshot, can fail here; the new snapshot stays), else success, and upload.tar.gz goes.
// Every refusal is logged as a warning with the package name and its cause, which is also the
// error's reason.
// With history on (`settings.history`), the new tree becomes a version (version_history.h): its
// files are hashed as they are unpacked, unchanged files are linked to the previous version's
// (version_dedup.h), its record and manifest are stored before the exchange, and the replaced
// tree goes to its version's slot instead of being retired; retention then runs. A tree equal to
// the current version changes nothing but the version's push time and pusher; one equal to an
// older stored version makes that version's own tree current again (as restore_version does).
// `pusher` is recorded with the version (the token's name; empty without tokens).
[[nodiscard]] std::expected<void, ApiError> replace_snapshot(PushUpload upload, ReceivedBody body,
                                                            const SnapshotSettings& settings,
                                                            std::string_view pusher = {});

// Makes the stored version `id` of `name` current again: a push of that version's tree, with a
// push's guarantees (the package lock, one atomic exchange, flushed, the package loaded after),
// its record's push time and pusher renewed. NotFound when the package or the version is not
// there; ServiceUnavailable when the lock is not granted in time; InternalServerError otherwise
// (logged as a warning). Restoring the current version only renews its record.
[[nodiscard]] std::expected<VersionRecord, ApiError> restore_version(std::string_view name, std::string_view id,
                                                                    const SnapshotSettings& settings,
                                                                    std::string_view pusher);

// How a pull is answered: the snapshot's version, and either its stored archive or a pack that
// streams the archive as it is made.
struct PullPlan {
  std::string version;  // snapshot_version of the tree read; names the archive's bytes
  std::optional<CachedArchive> cached;
  // Set when `cached` is empty: sends the archive of the tree (held open until the plan goes)
  // through `sink`. With caching on, the version is packed once into the cache at full speed on a
  // thread of its own, and every pull of it in this process (this one too) reads that archive as
  // it grows; a client that leaves lets the pack finish for the cache. Without the cache, or when
  // the cache drops the archive, the pull packs for itself. Errors: the pack's (pack_directory);
  // after the sink has taken bytes, the archive sent so far is incomplete and must be abandoned.
  std::function<std::error_code(const PackSink& sink, const std::atomic<bool>* stop)> pack;
};

// Plans the pull of `name`. The tree is read without the package lock: a push never changes a
// tree in place, and the removal of a replaced tree waits for its readers (OpenSnapshot), so pulls
// never hold up pushes. Before anything is sent, the tree's version walk checks what the pack will
// need (snapshot_version, reused for a second per tree, and for up to a second more while the
// next walk of that tree runs; check_packable before a pack). A pull that finds another process
// packing its version waits for that archive (counted as a lock wait), at most three lock
// timeouts, then packs for itself. NotFound "repo with name NAME does not exist" when the package
// does not load; InternalServerError when a walk fails (the cause logged at debug level).
// `head_only`: the answer carries no body, so a missing archive is not waited for and nothing is
// packed.
[[nodiscard]] std::expected<PullPlan, ApiError> plan_pull(std::string_view name, const SnapshotSettings& settings,
                                                         bool head_only);

// Plans the pull of the stored version `id` of `name`: the current version is pulled as plan_pull
// pulls it (the same bytes, the same cache); an older one packs its own tree, held open for the
// pull (its removal waits), into the cache under the version's key, where it stays across pushes.
// NotFound "version ID of NAME does not exist" when it is not listed; otherwise as plan_pull.
[[nodiscard]] std::expected<PullPlan, ApiError> plan_version_pull(std::string_view name, std::string_view id,
                                                                 const SnapshotSettings& settings, bool head_only);

}  // namespace pelk::store
