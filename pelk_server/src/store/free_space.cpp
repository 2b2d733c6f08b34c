#include "store/free_space.h"

#include "package/data_layout.h"
#include "pelk_common/files.h"
#include "pelk_common/log.h"
#include "store/package_lock.h"
#include "store/pull_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace pelk::store {
namespace {

struct Room {
  std::uint64_t available = 0;
  std::uint64_t needed = 0;
};

// What `directory`'s file system has and what `bytes` more with the margin need; nothing when it
// cannot be asked.
std::optional<Room> room_for(const std::string& directory, std::optional<std::uint64_t> bytes) {
  struct statvfs status {};
  if (::statvfs(directory.c_str(), &status) != 0) return std::nullopt;
  // No blocks at all: a network file system that does not know its size (one whose cluster has
  // nobody to ask) reports nothing rather than a full disk.
  if (status.f_blocks == 0) return std::nullopt;
  const std::uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  const std::uint64_t size = static_cast<std::uint64_t>(status.f_blocks) * unit;
  const std::uint64_t margin = std::min(kFreeSpaceMargin, size / 100);
  const std::uint64_t body = bytes.value_or(0);
  return Room{static_cast<std::uint64_t>(status.f_bavail) * unit, body > UINT64_MAX - margin ? UINT64_MAX : body + margin};
}

std::string shortfall(const Room& room, std::uint64_t reclaimable) {
  if (reclaimable == 0) {
    return fmt::format("not enough free space for the upload: {} bytes free, {} needed", room.available, room.needed);
  }
  return fmt::format(
      "not enough free space for the upload: {} bytes free and {} held by pull caches and failed uploads, {} needed",
      room.available, reclaimable, room.needed);
}

struct LeftUpload {
  std::string package;
  std::uint64_t bytes = 0;
  struct timespec modified {};
};

// upload.tar.gz files of packages other than `name` on the file system `device`.
std::vector<LeftUpload> uploads_left_by_failed_pushes(std::string_view name, dev_t device) {
  std::vector<LeftUpload> found;
  DirectoryHandle listing(::opendir(repos_dir().c_str()));
  if (!listing) return found;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view package = entry->d_name;
    if (package == name || !is_valid_package_name(package)) continue;
    struct stat status {};
    if (::lstat(upload_path(package).c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != device) {
      continue;
    }
    // Blocks, not the size: a sparse or preallocated file gives back what it holds.
    found.push_back({std::string(package), static_cast<std::uint64_t>(status.st_blocks) * 512, status.st_mtim});
  }
  std::sort(found.begin(), found.end(), [](const LeftUpload& left, const LeftUpload& right) {
    return std::pair(left.modified.tv_sec, left.modified.tv_nsec) < std::pair(right.modified.tv_sec, right.modified.tv_nsec);
  });
  return found;
}

}  // namespace

std::expected<void, std::string> check_room(const std::string& directory, std::optional<std::uint64_t> bytes) {
  auto room = room_for(directory, bytes);
  if (!room || room->available >= room->needed) return {};
  return std::unexpected(shortfall(*room, 0));
}

std::expected<void, std::string> make_room_for_push(std::string_view name, std::optional<std::uint64_t> body_size) {
  const std::string directory = package_dir(name);
  auto room = room_for(directory, body_size);
  if (!room) return {};
  // Room for the body decides; what is taken back aims at twice the body, since the unpacked tree
  // beside the archive takes about as much again.
  std::optional<std::uint64_t> wanted_size;
  if (body_size) wanted_size = *body_size > UINT64_MAX / 2 ? UINT64_MAX : 2 * *body_size;
  auto enough = [&] {
    auto wanted = room_for(directory, wanted_size);
    return !wanted || wanted->available >= wanted->needed;
  };
  if (enough()) return {};
  struct stat own {};
  if (::stat(directory.c_str(), &own) != 0) {
    if (room->available >= room->needed) return {};
    return std::unexpected(shortfall(*room, 0));
  }
  std::vector<StoredArchive> cached = stored_archives();
  std::vector<LeftUpload> left = uploads_left_by_failed_pushes(name, own.st_dev);
  std::uint64_t reclaimable = 0;
  for (const auto& archive : cached) reclaimable += archive.bytes;
  for (const auto& upload : left) reclaimable += upload.bytes;
  if (room->available + reclaimable < room->needed) return std::unexpected(shortfall(*room, reclaimable));
  // Cached archives first, the least recently used first: a pull makes them again. A pull reading
  // one keeps it open, and its space comes back when that pull ends.
  for (const auto& archive : cached) {
    if (::unlink(archive.path.c_str()) == 0 && enough()) return {};
  }
  for (const auto& upload : left) {
    // A package whose lock is taken has a push under way, which may be about to unpack its upload.
    auto lock = PackageLock::try_acquire(package_dir(upload.package), PackageLock::Mode::exclusive);
    if (!lock) continue;
    if (::unlink(upload_path(upload.package).c_str()) != 0) continue;
    logger(LogTarget::model).info("removed the upload of a failed push to {} to make room for a push to {}",
                                  escape_controls(upload.package), escape_controls(name));
    if (enough()) return {};
  }
  room = room_for(directory, body_size);
  if (!room || room->available >= room->needed) return {};
  return std::unexpected(shortfall(*room, 0));
}

}  // namespace pelk::store
