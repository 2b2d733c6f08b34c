#pragma once
// StagingDirectory: a fresh directory beside `repo` that a push unpacks into. It is removed with
// the object unless it was moved into place, so a failed push leaves nothing behind.

#include <expected>
#include <string>
#include <system_error>

namespace pelk::store {

class StagingDirectory {
 public:
  // Makes an empty directory with a random private name in `package_directory` (mode 0777 & ~umask).
  [[nodiscard]] static std::expected<StagingDirectory, std::error_code> create(const std::string& package_directory);

  StagingDirectory(StagingDirectory&& other) noexcept;
  StagingDirectory& operator=(StagingDirectory&&) = delete;
  ~StagingDirectory();  // removes the tree, unless released

  const std::string& path() const { return path_; }

  // The tree now lives elsewhere (or is someone else's to remove): the object forgets it.
  void release() { owned_ = false; }

 private:
  explicit StagingDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool owned_ = true;
};

}  // namespace pelk::store
