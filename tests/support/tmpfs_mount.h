#pragma once
// A small tmpfs mounted for one test, so that a data directory can run out of space for real.
// Mounting needs root: where it fails the object is not mounted and the test should skip.

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelk::test {

class TmpfsMount {
 public:
  // Mounts a tmpfs of `size_bytes` at `mount_point`, which is created.
  TmpfsMount(std::filesystem::path mount_point, std::uint64_t size_bytes);
  ~TmpfsMount();  // unmounts (lazily when still busy)
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Makes the mounted file system read-only (every write fails with EROFS, root's too).
  // Returns false, with failure() saying why, when it cannot.
  bool remount_read_only();

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }  // why it is not mounted
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace pelk::test
