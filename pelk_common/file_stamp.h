#pragma once
// What a kept answer (a rendered page, a JSON document) knows its file or folder by: identity, size, modification and change
// time. An edit, a replacement or a push changes at least one of them, except for a change in the
// same clock tick as the reading; so a stamp is trusted only once it is settled (changed two
// seconds or more before it was read).

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace pelk {

struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;

  static FileStamp of(const struct stat& status) {
    auto ns = [](const timespec& time) { return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), ns(status.st_mtim), ns(status.st_ctim)};
  }

  // True when the last change lies two seconds or more before `read_at`, when the stamp was read.
  bool settled(std::chrono::system_clock::time_point read_at) const {
    const auto changed = std::chrono::system_clock::time_point(std::chrono::nanoseconds(changed_ns));
    return read_at - changed >= std::chrono::seconds(2);
  }

  bool operator==(const FileStamp&) const = default;
};

}  // namespace pelk
