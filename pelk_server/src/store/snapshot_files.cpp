#include "store/snapshot_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <strings.h>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

namespace pelk::store {
namespace {

std::unexpected<std::error_code> failure(int number = errno) { return std::unexpected(errno_code(number)); }

// An O_PATH descriptor of `relative` beneath the tree, following only links that stay inside it.
std::expected<FileDescriptor, std::error_code> open_path_beneath(int tree_fd, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  for (;;) {
    long fd = ::syscall(SYS_openat2, tree_fd, path, &how, sizeof how);
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    // The kernel asks for a retry when a rename raced the walk.
    if (errno != EAGAIN && errno != EINTR) return failure();
  }
}

EntryKind kind_of(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return EntryKind::directory;
  if (S_ISREG(status.st_mode)) return EntryKind::file;
  return EntryKind::unreadable;
}

std::string join_relative(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  return fmt::format("{}/{}", directory, name);
}

// Calls `visit` with each entry of the open directory but "." and "..", through a descriptor of its
// own so that `directory_fd` stays as it was; `visit` returns false to stop early.
std::error_code for_each_entry(int directory_fd, const std::function<bool(const dirent&)>& visit) {
  int listing_fd = ::dup(directory_fd);
  if (listing_fd < 0) return errno_code();
  DirectoryHandle listing(::fdopendir(listing_fd));
  if (!listing) {
    int number = errno;
    ::close(listing_fd);
    return errno_code(number);
  }
  ::rewinddir(listing.get());
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(listing.get());
    if (found == nullptr) return errno == 0 ? std::error_code() : errno_code();
    std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(*found)) return {};
  }
}

}  // namespace

std::expected<OpenedEntry, std::error_code> open_beneath(const OpenSnapshot& snapshot, std::string_view relative) {
  auto located = open_path_beneath(snapshot.tree_fd(), std::string(relative));
  if (!located) return std::unexpected(located.error());
  OpenedEntry entry;
  if (::fstat(located->get(), &entry.status) != 0) return failure();
  entry.kind = kind_of(entry.status);
  if (entry.kind == EntryKind::unreadable) {
    entry.fd = std::move(*located);
    return entry;
  }
  // Reopened for reading through the located descriptor itself, so the walk is not repeated and
  // a device or FIFO is never opened for reading.
  const std::string reopen = fmt::format("/proc/self/fd/{}", located->get());
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (entry.kind == EntryKind::directory ? O_DIRECTORY : 0);
  entry.fd = FileDescriptor(::open(reopen.c_str(), flags));
  if (!entry.fd.valid()) return failure();
  if (entry.kind == EntryKind::file) entry.size = static_cast<std::uint64_t>(entry.status.st_size);
  return entry;
}

std::expected<DirectoryListing, std::error_code> list_directory(const OpenSnapshot& snapshot,
                                                                std::string_view relative,
                                                                const OpenedEntry& directory,
                                                                std::size_t max_entries) {
  DirectoryListing result;
  std::error_code error = for_each_entry(directory.fd.get(), [&](const dirent& found) {
    if (result.entries.size() == max_entries) {
      result.truncated = true;
      return false;
    }
    DirectoryEntry entry;
    entry.name = found.d_name;
    struct stat status {};
    if (found.d_type == DT_DIR) {
      entry.kind = EntryKind::directory;
    } else if (found.d_type == DT_REG) {
      if (::fstatat(directory.fd.get(), found.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = kind_of(status);
    } else if (found.d_type == DT_LNK || found.d_type == DT_UNKNOWN) {
      // Resolved from the top of the tree, so "../x" from a folder may still land inside it.
      auto target = open_path_beneath(snapshot.tree_fd(), join_relative(relative, entry.name));
      if (target && ::fstat(target->get(), &status) == 0) entry.kind = kind_of(status);
    }
    if (entry.kind == EntryKind::file) entry.size = static_cast<std::uint64_t>(status.st_size);
    result.entries.push_back(std::move(entry));
    return true;
  });
  if (error) return std::unexpected(error);
  std::sort(result.entries.begin(), result.entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    bool a_folder = a.kind == EntryKind::directory, b_folder = b.kind == EntryKind::directory;
    if (a_folder != b_folder) return a_folder;
    int folded = ::strcasecmp(a.name.c_str(), b.name.c_str());
    return folded != 0 ? folded < 0 : a.name < b.name;
  });
  return result;
}

std::expected<NamedFile, std::error_code> find_top_level_file(const OpenSnapshot& snapshot,
                                                              const std::vector<std::string_view>& candidates) {
  auto top = open_beneath(snapshot, "");
  if (!top) return std::unexpected(top.error());
  // The best candidate seen so far, by its position in `candidates`.
  std::size_t best_rank = candidates.size();
  NamedFile best;
  std::error_code error = for_each_entry(top->fd.get(), [&](const dirent& found) {
    std::string_view name = found.d_name;
    for (std::size_t rank = 0; rank < best_rank; ++rank) {
      if (name.size() != candidates[rank].size() ||
          ::strncasecmp(name.data(), candidates[rank].data(), name.size()) != 0) {
        continue;
      }
      auto opened = open_beneath(snapshot, name);
      if (opened && opened->kind == EntryKind::file) {
        best_rank = rank;
        best = NamedFile{std::string(name), std::move(*opened)};
      }
      break;
    }
    return true;
  });
  if (error) return std::unexpected(error);
  if (best_rank == candidates.size()) return failure(ENOENT);
  return best;
}

std::expected<std::string, std::error_code> read_prefix(const OpenedEntry& file, std::size_t max_bytes) {
  if (file.kind != EntryKind::file) return failure(EINVAL);
  std::string bytes(std::min<std::uint64_t>(max_bytes, file.size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::pread(file.fd.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    if (got == 0) break;  // the file shrank since it was looked at
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace pelk::store
