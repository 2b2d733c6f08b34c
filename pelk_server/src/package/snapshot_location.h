#pragma once
// Where a reader finds a package's current snapshot. Normally it is `repo`. A push on a file system
// without an atomic exchange replaces `repo` in two renames (the old tree parked under a private
// name, then the new tree renamed in), so for a moment there is no `repo`: the parked tree is still
// the current snapshot then, and readers open it. They see the old snapshot or the new one, never none.

#include "pelk_common/files.h"

#include <expected>
#include <string_view>

namespace pelk {

// The snapshot of a two-step swap, parked beside `repo` as this prefix and 16 hexadecimal digits.
inline constexpr std::string_view kParkedSnapshotPrefix = ".repo-parked-";

// Opens the current snapshot directory of the package `name` with `flags` (O_DIRECTORY and
// O_CLOEXEC are added): `repo`, or while it is missing the newest parked tree (by status change
// time, the one the recovery sweep would put back). Fails with errno of the last attempt: ENOENT
// when the package has no snapshot, EINVAL for an invalid name.
[[nodiscard]] std::expected<FileDescriptor, int> open_current_snapshot(std::string_view name, int flags);

}  // namespace pelk
