#pragma once
// Room on the data directory's file system. A push must leave a margin free besides its body, and
// so must the pull cache before it keeps an archive. The upload.tar.gz that a failed push leaves in
// its package directory (kept until that package's next push) counts as room: a push to another
// package that needs the space takes it back rather than be refused while the file sits there.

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
// A file system that cannot be asked passes: writing will tell.
[[nodiscard]] std::expected<void, std::string> check_room(const std::string& directory,
                                                          std::optional<std::uint64_t> bytes);

// check_room for the body of a push to `name`. When the room is missing, the upload files that
// failed pushes left in other packages (those whose package lock is free) are removed, oldest
// first, until it is there; none is removed when all of them together would not make enough room,
// and the error then counts them.
[[nodiscard]] std::expected<void, std::string> make_room_for_push(std::string_view name,
                                                                  std::optional<std::uint64_t> body_size);

}  // namespace pelk::store
