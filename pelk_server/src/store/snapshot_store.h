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
  // Swap a new snapshot in with renameat2(RENAME_EXCHANGE); false forces the two-step swap that
  // file systems without the exchange get anyway (readers then see the parked previous tree).
  bool atomic_exchange = true;
  unsigned pack_threads = 0;  // deflate threads of a pack, 0: every core
};

// The largest push body; one byte more is refused as an incomplete upload.
inline constexpr std::uint64_t kPushBodyLimit = 268'435'456;

// Free space a push must leave on the data directory's file system besides its body: 64 MiB, or
// 1% of the file system when that is less, so that a small file system still takes pushes.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// Opens the upload file of a push to `name` (see PushUpload::open). When no other push holds the
// package, the upload.tar.gz of an earlier failed push and abandoned upload files are removed
// first, so that their space is free for this body. InsufficientStorage when the file system then
// has less free space than `body_size` (the declared Content-Length; none for a body of unknown
// size) plus the margin above; InternalServerError when the name is invalid or the file cannot be
// made (no such package). Each refusal is logged as a warning and carries its cause as the reason.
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
[[nodiscard]] std::expected<void, ApiError> replace_snapshot(PushUpload upload, ReceivedBody body,
                                                            const SnapshotSettings& settings);

// How a pull is answered: the snapshot's version, and either its stored archive or a pack that
// streams the archive as it is made.
struct PullPlan {
  std::string version;  // snapshot_version of the tree read; names the archive's bytes
  std::optional<CachedArchive> cached;
  // Set when `cached` is empty: packs the tree (held open until the plan goes) through `sink`,
  // storing the archive in the cache on the way when caching is on and this pull won the version's
  // ticket. Errors: the pack's (pack_directory); after the sink has taken bytes, the archive sent
  // so far is incomplete and must be abandoned.
  std::function<std::error_code(const PackSink& sink, const std::atomic<bool>* stop)> pack;
};

// Plans the pull of `name`. The tree is read without the package lock: a push never changes a
// tree in place, and the removal of a replaced tree waits for its readers (OpenSnapshot), so pulls
// never hold up pushes. Before anything is sent, the tree's version walk checks what the pack will
// need (snapshot_version, reused for a second per tree; check_packable before a pack). NotFound
// "repo with name NAME does not exist" when the package does not load; InternalServerError when a
// walk fails (the cause logged at debug level). `head_only`:
// the answer carries no body, so a missing archive is not waited for and nothing is packed.
[[nodiscard]] std::expected<PullPlan, ApiError> plan_pull(std::string_view name, const SnapshotSettings& settings,
                                                         bool head_only);

}  // namespace pelk::store
