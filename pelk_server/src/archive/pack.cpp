#include "archive/pack.h"

#include "archive/gzip_writer.h"
#include "archive/tar_writer.h"
#include "pelk_common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {
namespace {

class Packer {
 public:
  explicit Packer(std::string root) : root_(std::move(root)) {}

  std::expected<std::string, std::error_code> run() {
    if (!gzip_.initialized()) return std::unexpected(errno_code(ENOMEM));
    struct stat status {};
    if (::stat(root_.c_str(), &status) != 0) return std::unexpected(errno_code());
    if (!S_ISDIR(status.st_mode)) return std::unexpected(errno_code(ENOTDIR));
    if (auto error = walk_directory(root_, "", status)) return std::unexpected(error);
    if (auto error = tar_.end_archive()) return std::unexpected(error);
    if (auto error = gzip_.finish()) return std::unexpected(error);
    return gzip_.take();
  }

 private:
  std::error_code walk_directory(const std::string& path, const std::string& member_name, const struct stat& status) {
    MemberHeader header{member_name.empty() ? "./" : member_name, '5', status, 0, {}, {}};
    if (auto error = tar_.write_member(header)) return error;

    std::vector<std::string> names;
    {
      DirectoryHandle directory(::opendir(path.c_str()));
      if (!directory) return errno_code();
      for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
          if (errno != 0) return errno_code();
          break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
    }
    open_directories_.emplace_back(status.st_dev, status.st_ino);
    for (const auto& name : names) {
      std::string child_path = path + "/" + name;
      std::string child_name = member_name.empty() ? name : member_name + "/" + name;
      if (auto error = pack_entry(child_path, child_name)) return error;
    }
    open_directories_.pop_back();
    return {};
  }

  std::error_code pack_entry(const std::string& path, const std::string& member_name) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno_code();  // a dangling link fails here
    if (S_ISDIR(status.st_mode)) {
      bool on_own_path = std::find(open_directories_.begin(), open_directories_.end(),
                                   std::pair{status.st_dev, status.st_ino}) != open_directories_.end();
      if (on_own_path) return pack_cycle_link(path, member_name);
      return walk_directory(path, member_name, status);
    }
    if (S_ISREG(status.st_mode)) return pack_file(path, member_name);
    if (S_ISFIFO(status.st_mode)) return tar_.write_member({member_name, '6', status, 0, {}, {}});
    if (S_ISCHR(status.st_mode)) return tar_.write_member({member_name, '3', status, 0, {}, {}});
    if (S_ISBLK(status.st_mode)) return tar_.write_member({member_name, '4', status, 0, {}, {}});
    return make_error_code(ArchiveErrc::unsupported_member);  // sockets
  }

  // A link back to a directory that contains it would be walked forever: keep it as a link.
  std::error_code pack_cycle_link(const std::string& path, const std::string& member_name) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno_code();
    if (!S_ISLNK(status.st_mode)) return errno_code(ELOOP);  // a loop without a link (bind mount)
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return errno_code();
    target.resize(static_cast<std::size_t>(length));
    return tar_.write_member({member_name, '2', status, 0, target, {}});
  }

  std::error_code pack_file(const std::string& path, const std::string& member_name) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) return errno_code();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return errno_code();
    if (!S_ISREG(status.st_mode)) return errno_code(EAGAIN);  // replaced while we looked
    auto extents = data_extents(file.get(), status.st_size);
    if (!extents) return extents.error();
    bool whole = status.st_size == 0 ||
                 (extents->size() == 1 && (*extents)[0].offset == 0 && (*extents)[0].length == status.st_size);
    MemberHeader header{member_name, '0', status, status.st_size, {}, {}};
    if (!whole) {
      header.type = 'S';
      header.size = 0;
      for (const auto& extent : *extents) header.size += extent.length;
      header.sparse_map = *extents;
      if (extents->empty() || extents->back().offset + extents->back().length < status.st_size) {
        header.sparse_map.push_back({status.st_size, 0});  // the map ends at the end of the file
      }
    } else {
      extents->assign(1, Extent{0, status.st_size});
    }
    if (auto error = tar_.write_member(header)) return error;
    for (const auto& extent : *extents) {
      if (auto error = copy_range(file.get(), extent)) return error;
    }
    return tar_.end_data();
  }

  // The ranges that hold data; one range over the whole file where holes cannot be seen.
  static std::expected<std::vector<Extent>, std::error_code> data_extents(int fd, std::int64_t size) {
    std::vector<Extent> extents;
    std::int64_t position = 0;
    while (position < size) {
      off_t data = ::lseek(fd, position, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // only a hole remains
        if (errno == EINVAL) return std::vector<Extent>{{0, size}};
        return std::unexpected(errno_code());
      }
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) return std::unexpected(errno_code());
      hole = std::min<off_t>(hole, size);
      if (hole > data) extents.push_back({data, hole - data});
      position = hole;
    }
    return extents;
  }

  std::error_code copy_range(int fd, const Extent& extent) {
    std::int64_t done = 0;
    while (done < extent.length) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(extent.length - done, buffer_.size()));
      ssize_t got = ::pread(fd, buffer_.data(), want, extent.offset + done);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno_code();
      }
      if (got == 0) return errno_code(EIO);  // the file shrank while it was read
      if (auto error = tar_.write_data(buffer_.data(), static_cast<std::size_t>(got))) return error;
      done += got;
    }
    return {};
  }

  std::string root_;
  GzipBuffer gzip_;
  TarWriter tar_{gzip_};
  std::vector<std::pair<dev_t, ino_t>> open_directories_;
  std::array<char, 64 * 1024> buffer_{};
};

}  // namespace

std::expected<std::string, std::error_code> pack_directory(const std::string& directory) {
  auto packer = std::make_unique<Packer>(directory);
  return packer->run();
}

}  // namespace pelk
