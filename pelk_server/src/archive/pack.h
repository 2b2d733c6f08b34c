#pragma once
// Packing a directory for a pull: the tree walked into one in-memory .tar.gz with GNU headers,
// whose bytes depend only on the tree (gzip header without time, OS byte 255).

#include "archive/archive_error.h"

#include <expected>
#include <string>

namespace pelk {

// Packs the tree below `directory` into a .tar.gz: "./" first, then depth-first in listing order,
// names relative without "./" or a trailing "/". Symbolic links are followed; a link that leads to
// a directory on its own path (a cycle) is stored as a symbolic-link member instead. FIFOs and
// devices become members without content, a socket fails, files with holes become GNU sparse
// members. Any read error fails the whole pack.
[[nodiscard]] std::expected<std::string, std::error_code> pack_directory(const std::string& directory);

}  // namespace pelk
