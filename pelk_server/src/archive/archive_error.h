#pragma once
// The archive module's one error style: std::error_code, in the archive category below when the
// cause lies in the archive or the tree, in the system category when the operating system refused.

#include "pelk_common/files.h"  // errno_code, for system errors

#include <system_error>

namespace pelk {

// Why an extraction or a pack failed, when the cause is not an operating-system error.
enum class ArchiveErrc {
  damaged_gzip = 1,    // not gzip, corrupt or truncated compressed data
  damaged_tar,         // the tar stream cannot be read
  unsafe_member,       // a member would be written through or into a place outside the destination
  too_many_members,    // over ArchiveLimits::max_members
  path_too_long,       // a member path or link target over ArchiveLimits::max_path_length
  too_large,           // unpacks (or packs) to more than ArchiveLimits::max_total_bytes
  over_ratio,          // unpacks to more data than max_ratio times the archive (or ratio_floor)
  unsupported_member,  // packing met a socket
  hard_link_target,    // a hard link names no regular file unpacked before it (inside the destination)
};

const std::error_category& archive_category();
std::error_code make_error_code(ArchiveErrc errc);

}  // namespace pelk

template <>
struct std::is_error_code_enum<pelk::ArchiveErrc> : std::true_type {};
