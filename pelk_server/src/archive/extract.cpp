#include "archive/extract.h"

#include "archive/directory_chain.h"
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
#include <limits>
#include <memory>
#include <string>
#include <string_view>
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

// A member path split before its last component: the parent ("" for the top) and the name.
std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

class Extractor {
 public:
  // `unpacked_limit` bounds the data bytes unpacked (the ratio bound); ArchiveLimits the rest.
  Extractor(std::string root, const ArchiveLimits& limits, std::uint64_t unpacked_limit, GzipFileSource& source,
            const std::atomic<bool>* stop, bool digest_files, UnchangedFiles* unchanged)
      : stop_(stop),
        digest_files_(digest_files),
        unchanged_(digest_files ? unchanged : nullptr),
        root_(std::move(root)),
        root_fd_(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        umask_(current_umask()),
        limits_(limits),
        unpacked_limit_(unpacked_limit),
        source_(source),
        chain_(root_fd_.get()) {}

  std::expected<ExtractedTree, std::error_code> run() {
    if (!root_fd_) return std::unexpected(errno_code());
    if (!reader_ || !writer_) return std::unexpected(errno_code(ENOMEM));
    archive_read_support_format_tar(reader_.get());
    // Hard links are written by libarchive, with a second wall behind our own member rules: it
    // refuses ".." paths and writing through symbolic links by itself. It writes relative to the
    // working directory, which a server cannot change per request, so it gets full paths below the
    // canonical destination (no links, no "..") and cannot also refuse absolute paths.
    int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM |
                ARCHIVE_EXTRACT_TIME;
    archive_write_disk_set_options(writer_.get(), flags);
    if (archive_read_open(reader_.get(), &source_, nullptr, &GzipFileSource::read_callback, nullptr) != ARCHIVE_OK) {
      return std::unexpected(read_error());
    }
    for (;;) {
      if (stopped()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      struct archive_entry* entry = nullptr;
      int result = archive_read_next_header(reader_.get(), &entry);
      if (result == ARCHIVE_EOF) break;
      if (result < ARCHIVE_WARN) return std::unexpected(read_error());
      auto applied = apply_member(entry);
      if (!applied) return std::unexpected(applied.error());
    }
    auto swept = remove_escaping_links();
    if (!swept) return std::unexpected(swept.error());
    auto directories = apply_directories();
    if (!directories) return std::unexpected(directories.error());
    if (archive_write_close(writer_.get()) < ARCHIVE_WARN) return std::unexpected(write_error());
    return ExtractedTree{std::move(links_), unpacked_bytes_, std::move(digests_)};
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

  // Counts `data` more bytes taken from the archive into files and `extent` more bytes of file
  // size (data and holes). Called before anything of it is written, so nothing past a limit
  // reaches the disk.
  std::expected<void, std::error_code> count(std::uint64_t data, std::uint64_t extent) {
    unpacked_bytes_ = add_capped(unpacked_bytes_, data);
    extent_bytes_ = add_capped(extent_bytes_, extent);
    if (unpacked_bytes_ > unpacked_limit_) return std::unexpected(make_error_code(ArchiveErrc::over_ratio));
    if (extent_bytes_ > limits_.max_total_bytes) return std::unexpected(make_error_code(ArchiveErrc::too_large));
    return {};
  }

  static std::uint64_t declared_size(struct archive_entry* entry) {
    std::int64_t declared = archive_entry_size(entry);
    return declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
  }

  // A skipped member writes nothing; its data is still inflated and read, and counts as declared.
  std::expected<void, std::error_code> skip_data(struct archive_entry* entry) {
    auto counted = count(declared_size(entry), declared_size(entry));
    if (!counted) return counted;
    if (archive_read_data_skip(reader_.get()) < ARCHIVE_WARN) return std::unexpected(read_error());
    return {};
  }

  std::expected<void, std::error_code> apply_member(struct archive_entry* entry) {
    if (++members_ > limits_.max_members) return std::unexpected(make_error_code(ArchiveErrc::too_many_members));
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return std::unexpected(make_error_code(ArchiveErrc::damaged_tar));
    if (std::strlen(raw_path) > limits_.max_path_length) {
      return std::unexpected(make_error_code(ArchiveErrc::path_too_long));
    }
    // A member that claims more than is left fails at once; what it writes is counted as it goes.
    if (add_capped(extent_bytes_, declared_size(entry)) > limits_.max_total_bytes) {
      return std::unexpected(make_error_code(ArchiveErrc::too_large));
    }
    auto path = normalize_member_path(raw_path);
    if (!path) return skip_data(entry);

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      return apply_hardlink(entry, *path, hardlink);  // file type 0: test this before the type
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        return write_regular_file(entry, *path);
      case AE_IFDIR:
        directories_.emplace_back(*path, archive_entry_perm(entry) & 0777);
        return skip_data(entry);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) return skip_data(entry);
        if (std::strlen(target) > limits_.max_path_length) {
          return std::unexpected(make_error_code(ArchiveErrc::path_too_long));
        }
        if (!link_target_stays_inside(*path, target)) return skip_data(entry);
        auto made = make_symlink(*path, target);
        if (!made) return made;
        return skip_data(entry);
      }
      default:
        return skip_data(entry);  // devices, FIFOs and sockets have no place in a snapshot
    }
  }

  // The member `path` split into its parent directory, opened through the chain (made where
  // missing, 0777 & ~umask; its own mode comes at the end), and its last component.
  std::expected<std::pair<int, std::string>, std::error_code> open_parent(std::string_view path) {
    auto [parent, name] = split_parent(path);
    auto parent_fd = chain_.open_directory(parent);
    if (!parent_fd) return std::unexpected(parent_fd.error());
    return std::pair{*parent_fd, std::string(name)};
  }

  // The member `path` as a full path with its parent resolved, for libarchive.
  std::expected<std::string, std::error_code> full_path_of(std::string_view path) {
    auto parent = open_parent(path);
    if (!parent) return std::unexpected(parent.error());
    std::string resolved_parent = chain_.path();
    return root_ + "/" + (resolved_parent.empty() ? "" : resolved_parent + "/") + parent->second;
  }

  // The path below the destination of `name` in the directory open_parent last resolved.
  std::string written_path(const std::string& name) const {
    std::string resolved_parent = chain_.path();
    return resolved_parent.empty() ? name : resolved_parent + "/" + name;
  }

  // A file the earlier tree may hold: its data is read into memory and hashed; when the digest is
  // the earlier file's, that file is linked in its place, else the data is written as usual.
  std::expected<void, std::error_code> link_or_write_held(struct archive_entry* entry,
                                                          const std::pair<int, std::string>& parent,
                                                          const std::string& key, const ContentDigest& expected) {
    const std::uint64_t declared = declared_size(entry);
    held_.clear();
    bool contiguous = true;
    auto taken = for_each_data_block(
        [&](const void* block, std::size_t size, la_int64_t offset) -> std::expected<void, std::error_code> {
          if (offset < 0 || static_cast<std::uint64_t>(offset) != held_.size() || held_.size() + size > declared) {
            contiguous = false;
          }
          auto counted = count(size, size);
          if (!counted) return counted;
          if (contiguous) held_.append(static_cast<const char*>(block), size);
          return {};
        });
    if (!taken) return taken;
    if (!contiguous || held_.size() != declared) {
      // Nothing unusual reaches a regular tar of a tree here; a member that is must be rewritten
      // from its data, which is gone: refuse it as damaged.
      return std::unexpected(make_error_code(ArchiveErrc::damaged_tar));
    }
    hash_.restart();
    hash_.update(held_.data(), held_.size());
    const ContentDigest digest = hash_.finish();
    const auto& [parent_fd, name] = parent;
    if (digest == expected &&
        make_replacing(parent_fd, name, [&] { return unchanged_->link(key, parent_fd, name); })) {
      digests_[key] = {digest, declared};
      return {};
    }
    const mode_t mode = archive_entry_perm(entry) & 0777;
    auto file = create_file(parent_fd, name, mode);
    if (!file) return std::unexpected(file.error());
    if ((mode & umask_) != 0 && ::fchmod(file->get(), mode) != 0) return std::unexpected(errno_code());
    auto written = write_at(file->get(), held_.data(), held_.size(), 0);
    if (!written) return written;
    struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    if (::futimens(file->get(), times) != 0) return std::unexpected(errno_code());
    if (::close(file->release()) != 0) return std::unexpected(errno_code());
    digests_[key] = {digest, declared};
    return {};
  }

  // Regular files, nearly all of a snapshot, are written here rather than by libarchive: the
  // parent directory comes from the chain, opened without following links from the destination's
  // own descriptor, and the file is made in it by name, so nothing can be written through a link,
  // even one made by someone else after a check.
  std::expected<void, std::error_code> write_regular_file(struct archive_entry* entry, const std::string& path) {
    auto parent = open_parent(path);
    if (!parent) return std::unexpected(parent.error());
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (unchanged_ != nullptr && archive_entry_sparse_count(entry) == 0 && archive_entry_mtime_is_set(entry) &&
        declared_size(entry) > 0 && declared_size(entry) <= kLinkedFileLimit) {
      const std::string key = written_path(parent->second);
      if (const ContentDigest* digest = unchanged_->candidate(key, declared_size(entry), mode, archive_entry_mtime(entry),
                                                              archive_entry_mtime_nsec(entry))) {
        return link_or_write_held(entry, *parent, key, *digest);
      }
    }
    auto file = create_file(parent->first, parent->second, mode);
    if (!file) return std::unexpected(file.error());
    if ((mode & umask_) != 0 && ::fchmod(file->get(), mode) != 0) return std::unexpected(errno_code());

    // The file's share of the size limit is the larger of the bytes written to it and its size:
    // holes count by the size they give the file, data written twice to one place twice.
    std::uint64_t written = 0;
    std::uint64_t end = 0;
    auto grow_to = [&](std::uint64_t new_written, std::uint64_t new_end) {
      auto counted = count(new_written - written, std::max(new_written, new_end) - std::max(written, end));
      written = new_written;
      end = new_end;
      return counted;
    };
    // The content is hashed as it goes by: data in order, holes as the zeros they read as.
    const std::string digest_key = digest_files_ ? written_path(parent->second) : std::string();
    std::uint64_t hashed = 0;
    bool in_order = digest_files_;
    if (digest_files_) hash_.restart();
    auto copied = for_each_data_block(
        [&](const void* block, std::size_t size, la_int64_t offset) -> std::expected<void, std::error_code> {
          if (offset < 0 || offset > std::numeric_limits<la_int64_t>::max() - static_cast<la_int64_t>(size)) {
            return std::unexpected(make_error_code(ArchiveErrc::damaged_tar));
          }
          auto counted =
              grow_to(written + size, std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size));
          if (!counted) return counted;
          if (in_order) {
            const auto at = static_cast<std::uint64_t>(offset);
            if (at < hashed) {
              in_order = false;
            } else {
              hash_.update_zeros(at - hashed);
              hash_.update(block, size);
              hashed = at + size;
            }
          }
          return write_at(file->get(), static_cast<const char*>(block), size, offset);
        });
    if (!copied) return copied;
    const std::uint64_t declared = declared_size(entry);
    if (declared > end) {  // a hole at the end
      auto counted = grow_to(written, declared);
      if (!counted) return counted;
      if (::ftruncate(file->get(), static_cast<off_t>(declared)) != 0) return std::unexpected(errno_code());
    }
    if (digest_files_) {
      const std::uint64_t size = std::max(declared, end);
      if (in_order) {
        hash_.update_zeros(size - hashed);
        digests_[digest_key] = {hash_.finish(), size};
      } else {
        digests_.erase(digest_key);
      }
    }
    if (archive_entry_mtime_is_set(entry)) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
      if (::futimens(file->get(), times) != 0) return std::unexpected(errno_code());
    }
    if (::close(file->release()) != 0) return std::unexpected(errno_code());
    return {};
  }

  // Makes something new at `name` in the directory `parent_fd` with `make` (a call that fails with
  // EEXIST when the name is taken). What is there already is replaced, not written into: a file
  // (maybe hard-linked elsewhere) or link is unlinked, an empty directory removed.
  template <typename Make>
  static auto make_replacing(int parent_fd, const std::string& name, Make make) -> decltype(make()) {
    for (int attempt = 0;; ++attempt) {
      auto made = make();
      if (made || errno != EEXIST || attempt != 0) return made;
      struct stat status {};
      if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return made;
      int unlink_flags = S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0;
      if (::unlinkat(parent_fd, name.c_str(), unlink_flags) != 0) return made;
    }
  }

  static std::expected<UniqueFd, std::error_code> create_file(int parent_fd, const std::string& name, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd file = make_replacing(parent_fd, name, [&] { return UniqueFd(::openat(parent_fd, name.c_str(), kFlags, mode)); });
    if (!file) return std::unexpected(errno_code());
    return file;
  }

  // A symbolic link member, made in its parent found through the chain. Links are checked as text
  // when they are made; the ones made here are walked once more when all members are in.
  std::expected<void, std::error_code> make_symlink(const std::string& path, const char* target) {
    auto parent = open_parent(path);
    if (!parent) return std::unexpected(parent.error());
    const auto [parent_fd, name] = *parent;
    std::string resolved_parent = chain_.path();
    bool made = make_replacing(parent_fd, name, [&] { return ::symlinkat(target, parent_fd, name.c_str()) == 0; });
    const int error = errno;
    chain_.forget();  // a new link can change where a known directory name leads
    if (!made) return std::unexpected(errno_code(error));
    links_.push_back(resolved_parent.empty() ? name : resolved_parent + "/" + name);
    return {};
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

  std::expected<void, std::error_code> apply_hardlink(struct archive_entry* entry, const std::string& path,
                                                      const char* raw_target) {
    if (std::strlen(raw_target) > limits_.max_path_length) {
      return std::unexpected(make_error_code(ArchiveErrc::path_too_long));
    }
    auto target = normalize_member_path(raw_target);
    if (!target) return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    auto resolved_target = chain_.resolve(*target, false);
    if (!resolved_target) return std::unexpected(resolved_target.error());
    struct stat status {};
    std::string full_target = root_ + "/" + *resolved_target;
    // Nothing but a file this archive made can be there: the destination starts empty.
    if (::lstat(full_target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return std::unexpected(make_error_code(ArchiveErrc::hard_link_target));
    }
    auto resolved = full_path_of(path);
    if (!resolved) return std::unexpected(resolved.error());
    const std::string link_key = digest_files_ ? written_path(std::string(split_parent(path).second)) : std::string();
    prepare_entry(entry, *resolved);
    archive_entry_set_hardlink(entry, full_target.c_str());
    auto written = write_hardlink_entry(entry);
    if (written && digest_files_) {
      // One file under two names; data a hard-link member carried makes its digest unknown.
      auto found = digests_.find(*resolved_target);
      if (found != digests_.end() && archive_entry_size(entry) <= 0) {
        digests_[link_key] = found->second;
      } else {
        digests_.erase(link_key);
        digests_.erase(*resolved_target);
      }
    }
    return written;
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

  // Hands each data block of the current member to `take(block, size, offset)` in archive order;
  // stops at the first error, the reader's or `take`'s.
  template <class Take>
  std::expected<void, std::error_code> for_each_data_block(Take take) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      if (stopped()) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
      int result = archive_read_data_block(reader_.get(), &block, &size, &offset);
      if (result == ARCHIVE_EOF) return {};
      if (result < ARCHIVE_WARN) return std::unexpected(read_error());
      auto taken = take(block, size, offset);
      if (!taken) return taken;
    }
  }

  // Hard links are made by libarchive, the data a hard-link member may carry included. A new link
  // can change where a known directory name leads: the chain starts over.
  std::expected<void, std::error_code> write_hardlink_entry(struct archive_entry* entry) {
    chain_.forget();
    if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN) return std::unexpected(write_error());
    auto copied = for_each_data_block(
        [&](const void* block, std::size_t size, la_int64_t offset) -> std::expected<void, std::error_code> {
          auto counted = count(size, size);
          if (!counted) return counted;
          if (archive_write_data_block(writer_.get(), block, size, offset) < ARCHIVE_WARN) {
            return std::unexpected(write_error());
          }
          return {};
        });
    if (!copied) return copied;
    if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) return std::unexpected(write_error());
    return {};
  }

  // Links are checked as text when they are made; a later link can still make an earlier one
  // lead outside (b -> a/.. and then a -> .). Walking every link made here once all are in closes that.
  std::expected<void, std::error_code> remove_escaping_links() {
    std::vector<std::string> escaping;
    for (const auto& link : links_) {
      auto resolved = chain_.resolve(link, true);
      if (!resolved && resolved.error() == make_error_code(ArchiveErrc::unsafe_member)) escaping.push_back(link);
    }
    for (const auto& link : escaping) {
      if (::unlink((root_ + "/" + link).c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_code());
    }
    std::erase_if(links_, [&](const std::string& link) {
      return std::find(escaping.begin(), escaping.end(), link) != escaping.end();
    });
    return {};
  }

  // Deepest first (descending byte order), so that a directory that forbids writing is finished
  // only after everything inside it; neighbours in that order share their parents in the chain.
  // Something else at a directory's name gives way (a file or link is unlinked); the mode is
  // exactly the member's, without the umask.
  std::expected<void, std::error_code> apply_directories() {
    std::sort(directories_.begin(), directories_.end(),
              [](const auto& left, const auto& right) { return left.first > right.first; });
    for (const auto& [path, mode] : directories_) {
      auto parent = open_parent(path);
      if (!parent) return std::unexpected(parent.error());
      const auto& [parent_fd, name] = *parent;
      if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) {
        if (errno != EEXIST) return std::unexpected(errno_code());
        struct stat status {};
        if (::fstatat(parent_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_code());
        if (!S_ISDIR(status.st_mode)) {
          if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return std::unexpected(errno_code());
          if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) return std::unexpected(errno_code());
        }
      }
      if (::fchmodat(parent_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_code());
    }
    return {};
  }

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

  const std::atomic<bool>* stop_;
  bool digest_files_;
  UnchangedFiles* unchanged_;
  std::string held_;  // the data of a file that may be linked instead
  Sha256 hash_;
  std::unordered_map<std::string, ExtractedTree::FileDigest> digests_;
  std::string root_;
  UniqueFd root_fd_;
  mode_t umask_;
  const ArchiveLimits& limits_;
  std::uint64_t unpacked_limit_;
  GzipFileSource& source_;
  DirectoryChain chain_;  // the directories members were last written into
  ArchiveHandle reader_{archive_read_new(), &archive_read_free};
  ArchiveHandle writer_{archive_write_disk_new(), &archive_write_free};
  std::uint64_t members_ = 0;
  std::uint64_t unpacked_bytes_ = 0;  // data from the archive into files; skipped members as declared
  std::uint64_t extent_bytes_ = 0;    // the same with holes: the sizes the files end up with
  std::vector<std::pair<std::string, mode_t>> directories_;
  std::vector<std::string> links_;  // the symbolic links made, resolved paths below the destination
};

}  // namespace

std::expected<ExtractedTree, std::error_code> extract_tarball(const std::string& archive_path,
                                                              const std::string& destination,
                                                              const ArchiveLimits& limits,
                                                              const std::atomic<bool>* stop,
                                                              bool digest_files, UnchangedFiles* unchanged) {
  FileDescriptor file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(errno_code());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(errno_code());
  const auto compressed = static_cast<std::uint64_t>(status.st_size);
  const std::uint64_t by_ratio = limits.max_ratio != 0 && compressed > std::numeric_limits<std::uint64_t>::max() / limits.max_ratio
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : compressed * limits.max_ratio;
  const std::uint64_t unpacked_limit = std::max(by_ratio, limits.ratio_floor);
  auto source = std::make_unique<GzipFileSource>(file.get());
  if (!source->initialized()) return std::unexpected(errno_code(ENOMEM));
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(destination.c_str(), nullptr), &std::free);
  if (!root) return std::unexpected(errno_code());
  Extractor extractor(root.get(), limits, unpacked_limit, *source, stop, digest_files, unchanged);
  return extractor.run();
}

}  // namespace pelk
