#include "archive/extract.h"

#include "archive/inflate_thread.h"
#include "archive/member_path.h"
#include "pelk_common/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace pelk {
namespace {

using ArchiveHandle = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// A descriptor that can be moved and released (the shared FileDescriptor can do neither).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The process umask, read without umask(2): setting it, even back at once, races with other
// threads creating files. Unknown (older kernels) counts as all bits, so modes are always set.
mode_t current_umask() {
  FileDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status.valid()) return 0777;
  std::array<char, 4096> text{};
  ssize_t got = ::read(status.get(), text.data(), text.size() - 1);
  if (got <= 0) return 0777;
  const char* field = std::strstr(text.data(), "\nUmask:");
  if (field == nullptr) return 0777;
  return static_cast<mode_t>(std::strtoul(field + 7, nullptr, 8)) & 0777;
}

class Extractor {
 public:
  Extractor(std::string root, const ArchiveLimits& limits, GzipFileSource& source)
      : root_(std::move(root)),
        root_fd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        umask_(current_umask()),
        limits_(limits),
        source_(source) {}

  std::expected<void, std::error_code> run() {
    if (!root_fd_) return std::unexpected(errno_code());
    if (!reader_ || !writer_) return std::unexpected(errno_code(ENOMEM));
    archive_read_support_format_tar(reader_.get());
    // The second wall behind our own member rules: libarchive refuses ".." paths and writing
    // through symbolic links by itself. It writes relative to the working directory, which a
    // server cannot change per request, so it gets full paths below the canonical destination
    // (no links, no "..") and cannot also refuse absolute paths.
    int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM |
                ARCHIVE_EXTRACT_TIME;
    archive_write_disk_set_options(writer_.get(), flags);
    if (archive_read_open(reader_.get(), &source_, nullptr, &GzipFileSource::read_callback, nullptr) != ARCHIVE_OK) {
      return std::unexpected(read_error());
    }
    for (;;) {
      struct archive_entry* entry = nullptr;
      int result = archive_read_next_header(reader_.get(), &entry);
      if (result == ARCHIVE_EOF) break;
      if (result < ARCHIVE_WARN) return std::unexpected(read_error());
      auto applied = apply_member(entry);
      if (!applied) return applied;
    }
    auto swept = remove_escaping_links();
    if (!swept) return swept;
    auto directories = apply_directories();
    if (!directories) return directories;
    if (archive_write_close(writer_.get()) < ARCHIVE_WARN) return std::unexpected(write_error());
    return {};
  }

 private:
  std::error_code read_error() const {
    if (source_.error()) return source_.error();
    return make_error_code(ArchiveErrc::damaged_tar);
  }

  std::error_code write_error() const {
    int number = archive_errno(writer_.get());
    // libarchive's own refusals (a path through a link, "..") carry no system error number.
    if (number > 0) return errno_code(number);
    return make_error_code(ArchiveErrc::unsafe_member);
  }

  std::expected<void, std::error_code> skip_data() {
    if (archive_read_data_skip(reader_.get()) < ARCHIVE_WARN) return std::unexpected(read_error());
    return {};
  }

  std::expected<void, std::error_code> apply_member(struct archive_entry* entry) {
    if (++members_ > limits_.max_members) return std::unexpected(make_error_code(ArchiveErrc::limit_exceeded));
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return std::unexpected(make_error_code(ArchiveErrc::damaged_tar));
    if (std::strlen(raw_path) > limits_.max_path_length) {
      return std::unexpected(make_error_code(ArchiveErrc::limit_exceeded));
    }
    std::int64_t declared = archive_entry_size(entry);
    if (declared > 0) total_bytes_ += static_cast<std::uint64_t>(declared);
    if (total_bytes_ > limits_.max_total_bytes) {
      return std::unexpected(make_error_code(ArchiveErrc::limit_exceeded));
    }
    auto path = normalize_member_path(raw_path);
    if (!path) return skip_data();

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      return apply_hardlink(entry, *path, hardlink);  // file type 0: test this before the type
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        break;
      case AE_IFDIR:
        directories_.emplace_back(*path, archive_entry_perm(entry) & 0777);
        return skip_data();
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) return skip_data();
        if (std::strlen(target) > limits_.max_path_length) {
          return std::unexpected(make_error_code(ArchiveErrc::limit_exceeded));
        }
        if (!link_target_stays_inside(*path, target)) return skip_data();
        break;
      }
      default:
        return skip_data();  // devices, FIFOs and sockets have no place in a snapshot
    }
    if (archive_entry_filetype(entry) == AE_IFREG) return write_regular_file(entry, *path);
    auto resolved = resolve_inside(root_, *path, false);
    if (!resolved) return std::unexpected(resolved.error());
    forget_parent();  // a new link can change where a cached parent path leads
    prepare_entry(entry, root_ + "/" + *resolved);
    return write_entry(entry);
  }

  // Regular files, nearly all of a snapshot, are written here rather than by libarchive: the
  // parent directory is resolved once for a run of members in it and opened component by
  // component with O_NOFOLLOW from the destination's own descriptor, so no path handed to the
  // kernel can pass through a link, even one made by someone else after our check.
  std::expected<void, std::error_code> write_regular_file(struct archive_entry* entry, const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!parent_fd_ || parent != parent_path_) {
      forget_parent();
      auto opened = open_parent(parent);
      if (!opened) return std::unexpected(opened.error());
      parent_fd_ = std::move(*opened);
      parent_path_ = parent;
    }
    const mode_t mode = archive_entry_perm(entry) & 0777;
    auto file = create_file(name, mode);
    if (!file) return std::unexpected(file.error());
    if ((mode & umask_) != 0 && ::fchmod(file->get(), mode) != 0) return std::unexpected(errno_code());

    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::int64_t end = 0;
    for (;;) {
      int result = archive_read_data_block(reader_.get(), &block, &size, &offset);
      if (result == ARCHIVE_EOF) break;
      if (result < ARCHIVE_WARN) return std::unexpected(read_error());
      auto written = write_at(file->get(), static_cast<const char*>(block), size, offset);
      if (!written) return written;
      end = std::max<std::int64_t>(end, offset + static_cast<std::int64_t>(size));
    }
    std::int64_t declared = archive_entry_size(entry);
    if (declared > end && ::ftruncate(file->get(), declared) != 0) return std::unexpected(errno_code());  // holes
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      if (::futimens(file->get(), times) != 0) return std::unexpected(errno_code());
    }
    if (::close(file->release()) != 0) return std::unexpected(errno_code());
    return {};
  }

  // The directory `parent` (normalized, "" for the top) below the destination, made where
  // missing (0777 & ~umask, like the parents libarchive makes); its own mode comes at the end.
  std::expected<UniqueFd, std::error_code> open_parent(const std::string& parent) {
    std::string resolved;
    if (!parent.empty()) {
      auto followed = resolve_inside(root_, parent, true);
      if (!followed) return std::unexpected(followed.error());
      resolved = std::move(*followed);
    }
    UniqueFd current(::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(errno_code());
    if (resolved.empty()) return current;
    for (const auto& part : split_components(resolved)) {
      constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd next(::openat(current.get(), part.c_str(), kFlags));
      if (!next && errno == ENOENT) {
        if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code());
        next = UniqueFd(::openat(current.get(), part.c_str(), kFlags));
      }
      if (!next) {
        // A link where the resolved path had none: it was put there behind our back.
        if (errno == ELOOP) return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
        return std::unexpected(errno_code());
      }
      current = std::move(next);
    }
    return current;
  }

  // A new file at `name` in the cached parent. What is there already is replaced, not written
  // into: a file (maybe hard-linked elsewhere) or link is unlinked, an empty directory removed.
  std::expected<UniqueFd, std::error_code> create_file(const std::string& name, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd file(::openat(parent_fd_.get(), name.c_str(), kFlags, mode));
      if (file) return file;
      if (errno != EEXIST || attempt != 0) break;
      struct stat status {};
      if (::fstatat(parent_fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) break;
      int unlink_flags = S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0;
      if (::unlinkat(parent_fd_.get(), name.c_str(), unlink_flags) != 0) break;
    }
    return std::unexpected(errno_code());
  }

  static std::expected<void, std::error_code> write_at(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
      ssize_t written = ::pwrite(fd, data, size, offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_code());
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      offset += written;
    }
    return {};
  }

  void forget_parent() {
    parent_fd_.reset();
    parent_path_.clear();
  }

  std::expected<void, std::error_code> apply_hardlink(struct archive_entry* entry, const std::string& path,
                                                      const char* raw_target) {
    if (std::strlen(raw_target) > limits_.max_path_length) {
      return std::unexpected(make_error_code(ArchiveErrc::limit_exceeded));
    }
    auto target = normalize_member_path(raw_target);
    if (!target) return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    auto resolved_target = resolve_inside(root_, *target, false);
    if (!resolved_target) return std::unexpected(resolved_target.error());
    struct stat status {};
    std::string full_target = root_ + "/" + *resolved_target;
    if (::lstat(full_target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    }
    auto resolved = resolve_inside(root_, path, false);
    if (!resolved) return std::unexpected(resolved.error());
    forget_parent();
    prepare_entry(entry, root_ + "/" + *resolved);
    archive_entry_set_hardlink(entry, full_target.c_str());
    return write_entry(entry);
  }

  static void prepare_entry(struct archive_entry* entry, const std::string& path) {
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_xattr_clear(entry);
    archive_entry_acl_clear(entry);
    archive_entry_unset_atime(entry);
    archive_entry_unset_ctime(entry);
    archive_entry_unset_birthtime(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      archive_entry_unset_mtime(entry);
    }
  }

  std::expected<void, std::error_code> write_entry(struct archive_entry* entry) {
    if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN) return std::unexpected(write_error());
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int result = archive_read_data_block(reader_.get(), &block, &size, &offset);
      if (result == ARCHIVE_EOF) break;
      if (result < ARCHIVE_WARN) return std::unexpected(read_error());
      if (archive_write_data_block(writer_.get(), block, size, offset) < ARCHIVE_WARN) {
        return std::unexpected(write_error());
      }
    }
    if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) return std::unexpected(write_error());
    return {};
  }

  // Links are checked as text when they are made; a later link can still make an earlier one
  // lead outside (b -> a/.. and then a -> .). Resolving every link once all are in closes that.
  std::expected<void, std::error_code> remove_escaping_links() {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> escaping;
    for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (!it->is_symlink(error)) continue;
      auto relative = it->path().lexically_relative(root_).string();
      auto resolved = resolve_inside(root_, relative, true);
      if (!resolved && resolved.error() == make_error_code(ArchiveErrc::unsafe_member)) {
        escaping.push_back(it->path());
      }
    }
    if (error) return std::unexpected(error);
    for (const auto& link : escaping) {
      if (::unlink(link.c_str()) != 0) return std::unexpected(errno_code());
    }
    return {};
  }

  // Deepest first (descending byte order), so that a directory that forbids writing is finished
  // only after everything inside it.
  std::expected<void, std::error_code> apply_directories() {
    std::sort(directories_.begin(), directories_.end(),
              [](const auto& left, const auto& right) { return left.first > right.first; });
    using EntryHandle = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;
    for (const auto& [path, mode] : directories_) {
      auto resolved = resolve_inside(root_, path, false);
      if (!resolved) return std::unexpected(resolved.error());
      EntryHandle entry(archive_entry_new(), &archive_entry_free);
      if (!entry) return std::unexpected(errno_code(ENOMEM));
      archive_entry_set_pathname(entry.get(), (root_ + "/" + *resolved).c_str());
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), mode);
      if (archive_write_header(writer_.get(), entry.get()) < ARCHIVE_WARN) return std::unexpected(write_error());
      if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) return std::unexpected(write_error());
    }
    return {};
  }

  std::string root_;
  UniqueFd root_fd_;
  mode_t umask_;
  const ArchiveLimits& limits_;
  GzipFileSource& source_;
  UniqueFd parent_fd_;       // the directory of the last regular file written
  std::string parent_path_;  // its member path
  ArchiveHandle reader_{archive_read_new(), &archive_read_free};
  ArchiveHandle writer_{archive_write_disk_new(), &archive_write_free};
  std::uint64_t members_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::vector<std::pair<std::string, mode_t>> directories_;
};

}  // namespace

std::expected<void, std::error_code> extract_tarball(const std::string& archive_path, const std::string& destination,
                                                     const ArchiveLimits& limits) {
  FileDescriptor file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno_code());
  auto source = std::make_unique<GzipFileSource>(file.get());
  if (!source->initialized()) return std::unexpected(errno_code(ENOMEM));
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(destination.c_str(), nullptr), &std::free);
  if (!root) return std::unexpected(errno_code());
  Extractor extractor(root.get(), limits, *source);
  return extractor.run();
}

}  // namespace pelk
