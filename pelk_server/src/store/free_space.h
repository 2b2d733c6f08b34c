#pragma once
// Room on the data directory's file system. A push must leave a margin free besides its body, and
// so must the pull cache before it keeps an archive. What the cache holds, and the upload.tar.gz
// that a failed push leaves in its package directory (kept until that package's next push), count
// as room: a push that needs the space takes it back rather than be refused while they sit there.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::store {

// Free space to leave besides what is written: 64 MiB, or 1% of the file system when that is
// less, so that a small file system still takes pushes.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// Succeeds when `directory`'s file system has room for `bytes` more (none: of unknown size, the
// margin alone) with the margin to spare; the error says how much is free and how much is needed.
// A file system that cannot be asked, or that reports no blocks at all, passes: writing will tell.
[[nodiscard]] std::expected<void, std::string> check_room(const std::string& directory,
                                                          std::optional<std::uint64_t> bytes);

// check_room for the body of a push to `name`. While there is not room for twice the body (its
// archive and, about as large, its unpacked tree), stored pull archives (least recently used
// first), then the upload files that failed pushes left in other packages (those whose package
// lock is free; oldest first) are removed. None is removed when all of them together would not
// make room for the body, and the error then counts them.
[[nodiscard]] std::expected<void, std::string> make_room_for_push(std::string_view name,
                                                                  std::optional<std::uint64_t> body_size);

}  // namespace pelk::store
