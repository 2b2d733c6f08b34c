#pragma once
// Names of the store's own working files inside a package directory, beside `repo`,
// `Package.toml` and `upload.tar.gz`. Each begins with "." and a fixed prefix, so a sweep can
// tell them from everything else and nothing else can be mistaken for them.

#include "package/snapshot_location.h"

#include <string>
#include <string_view>

namespace pelk::store {

inline constexpr std::string_view kUploadTempPrefix = ".upload-";     // a push body as it arrives
inline constexpr std::string_view kStagingPrefix = ".repo-staging-";  // a snapshot being unpacked
inline constexpr std::string_view kParkedPrefix = kParkedSnapshotPrefix;  // the snapshot during a two-step swap
inline constexpr std::string_view kOldTreePrefix = ".repo-old-";      // a replaced snapshot awaiting removal
inline constexpr std::string_view kPullCachePrefix = ".pull-";        // packed archives of pulled versions
inline constexpr std::string_view kPackageLockName = ".package-lock";  // the package lock (package_lock.h)
inline constexpr std::string_view kTreeLockPrefix = ".tree-lock-";    // readers' holds on trees (tree_hold.h)

// `prefix` followed by 16 random hexadecimal digits.
std::string random_name(std::string_view prefix);

}  // namespace pelk::store
