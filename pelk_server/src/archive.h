#pragma once
// Snapshot archives: gzip-compressed tar archives in both directions. Extraction streams (memory
// does not grow with the archive) and refuses to create or write anything outside the destination
// directory; packing walks a snapshot directory into one in-memory .tar.gz with GNU headers whose
// bytes depend only on the tree (gzip header without time, OS byte 255).

#include "error.h"
#include "model.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk {

// Bounds on what one archive may make on disk. Going over one fails the extraction like a
// damaged archive does. Every member's declared size counts, also for members that are skipped.
struct ArchiveLimits {
  std::uint64_t max_total_bytes = 16ull << 30;  // sum of member sizes (sparse: their full size)
  std::uint64_t max_members = 1'000'000;        // tar headers, skipped members included
  std::uint64_t max_path_length = 4096;         // bytes of a member's path or link target
};

// Why an extraction or a pack failed, when the cause is not an operating-system error
// (those come as std::system_category codes).
enum class ArchiveErrc {
  damaged_gzip = 1,    // not gzip, corrupt or truncated compressed data
  damaged_tar,         // the tar stream cannot be read
  unsafe_member,       // a member would be written through or into a place outside the destination
  limit_exceeded,      // over one of the ArchiveLimits
  unsupported_member,  // packing met a socket
};
const std::error_category& archive_category();
std::error_code make_error_code(ArchiveErrc errc);

// Extracts the gzip-compressed tar archive at `archive_path` into the existing directory
// `destination`. Only the first gzip member is read. Member rules: a leading "/" and "."
// components are dropped; paths with ".." and empty paths are skipped; symbolic links whose
// target is absolute or leads outside are skipped (also ones that would escape through other
// links, checked once all members are in); hard links must name a regular file inside; devices,
// FIFOs and sockets are skipped; directories are applied last, deepest first; permission bits
// without setuid/setgid/sticky; modification times on regular files only; no owner, no xattrs.
// A member that would be written through a path leaving `destination` fails the extraction.
// Nothing is cleaned up on failure.
[[nodiscard]] std::expected<void, std::error_code> extract_tarball(const std::string& archive_path,
                                                                  const std::string& destination,
                                                                  const ArchiveLimits& limits = {});

// The store operation: extracts into the package's snapshot directory (created 0777 & ~umask
// when missing; existing files are added to or overwritten, never removed), then loads the
// package. Extraction failures are ApiError::internal() and are not logged.
[[nodiscard]] std::expected<Package, ApiError> unpack_tarball(std::string_view name,
                                                              const std::string& archive_path,
                                                              const ArchiveLimits& limits = {});

// Packs the tree below `directory` into a .tar.gz: "./" first, then depth-first in listing order,
// names relative without "./" or a trailing "/". Symbolic links are followed; a link that leads to
// a directory on its own path (a cycle) is stored as a symbolic-link member instead. FIFOs and
// devices become members without content, a socket fails, files with holes become GNU sparse
// members. Any read error fails the whole pack.
[[nodiscard]] std::expected<std::string, std::error_code> pack_directory(const std::string& directory);

// pack_directory of the package's snapshot directory. An invalid name fails with EINVAL.
[[nodiscard]] std::expected<std::string, std::error_code> pack_snapshot(std::string_view name);

}  // namespace pelk

template <>
struct std::is_error_code_enum<pelk::ArchiveErrc> : std::true_type {};
