#pragma once
// The version of a snapshot tree: a digest of its walk as a pull packs it (every entry's member
// name, kind, size, modification and change times, device, inode and mode, links followed as the
// pack follows them). Any change inside the tree, by a push or by hand, makes a new version, and
// the pack of one version is always the same bytes, so the version names a pulled archive: the
// pull cache's key and the pull's ETag.

#include "archive/limits.h"

#include <atomic>
#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

// Walks the tree at `root` and returns its version, 32 lowercase hexadecimal digits. The walk
// fails as the pack's walk would (a link that does not resolve, a socket, an unreadable directory,
// a tree over `limits`); it does not open the files (check_packable does, before a pack). `stop`
// (may be null) ends it early with std::errc::operation_canceled.
[[nodiscard]] std::expected<std::string, std::error_code> snapshot_version(const std::string& root,
                                                                          const ArchiveLimits& limits,
                                                                          const std::atomic<bool>* stop = nullptr);

}  // namespace pelk::store
