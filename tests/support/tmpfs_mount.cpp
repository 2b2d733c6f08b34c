#include "support/tmpfs_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace pelk::test {

TmpfsMount::TmpfsMount(std::filesystem::path mount_point, std::uint64_t size_bytes)
    : mount_point_(std::move(mount_point)) {
  std::filesystem::create_directories(mount_point_);
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure_ = "cannot mount a tmpfs at " + mount_point_.string() + " (" + std::strerror(errno) + ")";
    return;
  }
  mounted_ = true;
}

bool TmpfsMount::remount_read_only() {
  if (!mounted_) return false;
  if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    failure_ = "cannot remount " + mount_point_.string() + " read-only (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

}  // namespace pelk::test
