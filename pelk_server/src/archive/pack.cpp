#include "archive/pack.h"

#include "archive/parallel_gzip.h"
#include "archive/tar_writer.h"
#include "archive/tree_walk.h"
#include "pelk_common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace pelk {

static_assert(kPackPieceSize == ParallelGzipWriter::kOutputPieceSize);

namespace {

FileDescriptor open_for_reading(const std::string& path) {
  // Without blocking: a FIFO put in a file's place must not stall the pack.
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

class Packer {
 public:
  Packer(const PackSink& sink, const PackOptions& options)
      : options_(options), gzip_(sink, options.threads, options.stop) {}

  std::error_code run(const std::string& root) {
    auto visit = [this](const WalkEntry& entry) { return pack_entry(entry); };
    if (auto error = walk_tree(root, walk_limits(options_.limits), visit, options_.stop, options_.exclude,
                                 options_.links)) {
      return error;
    }
    if (auto error = tar_.end_archive()) return error;
    return gzip_.finish();
  }

 private:
  std::error_code pack_entry(const WalkEntry& entry) {
    switch (entry.kind) {
      case WalkEntry::Kind::directory: return tar_.write_member({entry.member_name, '5', entry.status, 0, {}, {}});
      case WalkEntry::Kind::file: return pack_file(entry);
      case WalkEntry::Kind::fifo: return tar_.write_member({entry.member_name, '6', entry.status, 0, {}, {}});
      case WalkEntry::Kind::character_device:
        return tar_.write_member({entry.member_name, '3', entry.status, 0, {}, {}});
      case WalkEntry::Kind::block_device: return tar_.write_member({entry.member_name, '4', entry.status, 0, {}, {}});
      case WalkEntry::Kind::cycle_link:
      case WalkEntry::Kind::symlink:
        return tar_.write_member({entry.member_name, '2', entry.status, 0, entry.link_target, {}});
      case WalkEntry::Kind::hard_link:
        return tar_.write_member({entry.member_name, '1', entry.status, 0, entry.link_target, {}});
    }
    return make_error_code(ArchiveErrc::unsupported_member);
  }

  std::error_code pack_file(const WalkEntry& entry) {
    FileDescriptor file = open_for_reading(entry.path);
    if (!file.valid()) return errno_code();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return errno_code();
    // The walk counted the file it saw against the limits; another one, or more bytes, would pass them.
    bool same_file = S_ISREG(status.st_mode) && status.st_dev == entry.status.st_dev &&
                     status.st_ino == entry.status.st_ino && status.st_size == entry.status.st_size;
    if (!same_file) return errno_code(EAGAIN);
    auto extents = data_extents(file.get(), status.st_size);
    if (!extents) return extents.error();
    bool whole = status.st_size == 0 ||
                 (extents->size() == 1 && (*extents)[0].offset == 0 && (*extents)[0].length == status.st_size);
    MemberHeader header{entry.member_name, '0', status, status.st_size, {}, {}};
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
      if (options_.data_bytes_read != nullptr) {
        options_.data_bytes_read->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      }
    }
    return {};
  }

  const PackOptions& options_;
  ParallelGzipWriter gzip_;
  TarWriter tar_{gzip_};
  std::array<char, 64 * 1024> buffer_{};
};

}  // namespace

std::error_code pack_directory(const std::string& directory, const PackSink& sink, const PackOptions& options) {
  auto packer = std::make_unique<Packer>(sink, options);
  return packer->run(directory);
}

std::error_code check_packable(const std::string& directory, const ArchiveLimits& limits,
                               const std::atomic<bool>* stop) {
  auto visit = [](const WalkEntry& entry) -> std::error_code {
    if (entry.kind != WalkEntry::Kind::file) return {};
    if (!open_for_reading(entry.path).valid()) return errno_code();
    return {};
  };
  return walk_tree(directory, walk_limits(limits), visit, stop);
}

std::expected<std::string, std::error_code> pack_directory(const std::string& directory) {
  // Pieces, released as they are joined: the archive is held about once, not twice as a growing
  // string's reallocations would.
  std::deque<std::string> pieces;
  std::size_t total = 0;
  auto collect = [&](const char* data, std::size_t size) {
    pieces.emplace_back(data, size);
    total += size;
    return std::error_code{};
  };
  if (auto error = pack_directory(directory, collect, PackOptions{})) return std::unexpected(error);
  std::string whole;
  whole.resize_and_overwrite(total, [&pieces](char* out, std::size_t size) {
    std::size_t at = 0;
    for (; !pieces.empty(); pieces.pop_front()) {
      std::memcpy(out + at, pieces.front().data(), pieces.front().size());
      at += pieces.front().size();
    }
    return size;
  });
  return whole;
}

}  // namespace pelk
