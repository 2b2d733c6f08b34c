#include "archive.h"

#include "pelk_common/files.h"

#include PELK_LIBARCHIVE_HEADER  // libarchive's archive.h
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pelk {

namespace {

class ArchiveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "archive"; }
  std::string message(int value) const override {
    switch (static_cast<ArchiveErrc>(value)) {
      case ArchiveErrc::damaged_gzip: return "damaged gzip stream";
      case ArchiveErrc::damaged_tar: return "damaged tar stream";
      case ArchiveErrc::unsafe_member: return "member leads outside the destination";
      case ArchiveErrc::limit_exceeded: return "archive exceeds a limit";
      case ArchiveErrc::unsupported_member: return "file type cannot be archived";
    }
    return "archive error";
  }
};

std::error_code errno_code(int value = errno) { return {value, std::system_category()}; }

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// A member path made relative: empty and "." components dropped (this also drops a leading "/").
// No value when the path holds ".." or nothing is left: such members are skipped.
std::optional<std::string> normalize_member_path(std::string_view raw) {
  std::vector<std::string> kept;
  for (auto& part : split_components(raw)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    kept.push_back(std::move(part));
  }
  if (kept.empty()) return std::nullopt;
  return join_components(kept, kept.size());
}

// True when a symbolic link at `link_path` (normalized) with `target` stays inside the tree when
// read as text: relative, and its ".." never climb above the top.
bool link_target_stays_inside(const std::string& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> where = split_components(link_path);
  where.pop_back();  // the link's own directory
  for (auto& part : split_components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(std::move(part));
    }
  }
  return true;
}

// Resolves `relative` below `root` the way the system would, following the symbolic links that
// exist there, but with `root` as the top: the result names the same place with no link among its
// existing components. A path that would leave `root` (an absolute link target, ".." above the
// top) is unsafe_member; a chain of more than 40 links is ELOOP. Missing components are kept as
// they are (they are about to be created).
std::expected<std::string, std::error_code> resolve_inside(const std::string& root, std::string_view relative,
                                                          bool follow_last) {
  constexpr int kMaxLinks = 40;
  std::vector<std::string> resolved;
  std::deque<std::string> pending;
  for (auto& part : split_components(relative)) pending.push_back(std::move(part));
  int links_followed = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
      resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(part));
    bool is_last = std::none_of(pending.begin(), pending.end(),
                                [](const std::string& p) { return !p.empty() && p != "."; });
    if (is_last && !follow_last) continue;
    std::string full = root + "/" + join_components(resolved, resolved.size());
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(errno_code());
    }
    if (!S_ISLNK(status.st_mode)) continue;
    if (++links_followed > kMaxLinks) return std::unexpected(errno_code(ELOOP));
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno_code());
    target.resize(static_cast<std::size_t>(length));
    if (target.empty() || target.front() == '/') {
      return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    }
    resolved.pop_back();
    auto target_parts = split_components(target);
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
  }
  return join_components(resolved, resolved.size());
}

// ---------------------------------------------------------------------------------------------
// Reading: our own inflater feeds libarchive, so only the first gzip member is ever read. It runs
// on a thread of its own (isa-l, about twice zlib's speed) and hands over a few fixed buffers, so
// inflating overlaps writing the files and memory stays the same whatever the archive's size.

class GzipFileSource {
 public:
  static constexpr std::size_t kInputSize = 128 * 1024;
  static constexpr std::size_t kChunkSize = 256 * 1024;
  static constexpr std::size_t kChunkCount = 4;  // one being filled, one read by libarchive, two queued

  explicit GzipFileSource(int fd) : fd_(fd) {
    for (auto& chunk : chunks_) free_.push(&chunk);
    try {
      worker_ = std::thread([this] { inflate_all(); });
      initialized_ = true;
    } catch (const std::system_error&) {
      initialized_ = false;  // no thread to be had: reported as out of memory
    }
  }
  ~GzipFileSource() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  GzipFileSource(const GzipFileSource&) = delete;
  GzipFileSource& operator=(const GzipFileSource&) = delete;

  bool initialized() const { return initialized_; }
  std::error_code error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

  static la_ssize_t read_callback(struct archive*, void* self, const void** buffer) {
    return static_cast<GzipFileSource*>(self)->read(buffer);
  }

 private:
  struct Chunk {
    std::array<unsigned char, kChunkSize> bytes;
    std::size_t size = 0;
  };

  // A first-in first-out list of at most kChunkCount buffers that never allocates.
  class ChunkQueue {
   public:
    bool empty() const { return count_ == 0; }
    void push(Chunk* chunk) { slots_[(first_ + count_++) % kChunkCount] = chunk; }
    Chunk* pop() {
      Chunk* chunk = slots_[first_];
      first_ = (first_ + 1) % kChunkCount;
      --count_;
      return chunk;
    }

   private:
    std::array<Chunk*, kChunkCount> slots_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  };

  // libarchive may use the buffer it got last until it asks for the next one: only then is that
  // one given back to the inflater.
  la_ssize_t read(const void** buffer) {
    std::unique_lock lock(mutex_);
    if (lent_ != nullptr) {
      free_.push(lent_);
      lent_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return !filled_.empty() || finished_; });
    if (filled_.empty()) return error_ ? -1 : 0;
    lent_ = filled_.pop();
    *buffer = lent_->bytes.data();
    return static_cast<la_ssize_t>(lent_->size);
  }

  // Waits for a free buffer; none when the reader has gone away.
  Chunk* take_free_chunk() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || stopping_; });
    if (stopping_) return nullptr;
    return free_.pop();
  }

  void hand_over(Chunk* chunk) {
    {
      std::lock_guard lock(mutex_);
      filled_.push(chunk);
    }
    changed_.notify_all();
  }

  void finish(std::error_code error) {
    {
      std::lock_guard lock(mutex_);
      error_ = error;
      finished_ = true;
    }
    changed_.notify_all();
  }

  void inflate_all() {
    try {
      inflate_until_end();
    } catch (const std::bad_alloc&) {
      finish(errno_code(ENOMEM));
    }
  }

  void inflate_until_end() {
    auto state = std::make_unique<inflate_state>();
    auto input = std::make_unique<std::array<unsigned char, kInputSize>>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_GZIP;  // parses the gzip header and checks CRC and length at the end
    for (;;) {
      Chunk* chunk = take_free_chunk();
      if (chunk == nullptr) return;
      state->next_out = chunk->bytes.data();
      state->avail_out = static_cast<std::uint32_t>(chunk->bytes.size());
      bool ended = false;
      while (state->avail_out != 0) {
        if (state->avail_in == 0) {
          ssize_t got;
          do {
            got = ::read(fd_, input->data(), input->size());
          } while (got < 0 && errno == EINTR);
          if (got < 0) return finish(errno_code());
          if (got == 0) return finish(make_error_code(ArchiveErrc::damaged_gzip));  // truncated
          state->next_in = input->data();
          state->avail_in = static_cast<std::uint32_t>(got);
        }
        if (isal_inflate(state.get()) != ISAL_DECOMP_OK) return finish(make_error_code(ArchiveErrc::damaged_gzip));
        if (state->block_state == ISAL_BLOCK_FINISH) {
          ended = true;  // what follows the first member is never read
          break;
        }
      }
      chunk->size = chunk->bytes.size() - state->avail_out;
      if (chunk->size != 0) {
        hand_over(chunk);
      } else {
        std::lock_guard lock(mutex_);
        free_.push(chunk);
      }
      if (ended) return finish({});
    }
  }

  int fd_;
  bool initialized_ = false;
  std::array<Chunk, kChunkCount> chunks_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ChunkQueue free_;
  ChunkQueue filled_;
  Chunk* lent_ = nullptr;
  bool finished_ = false;
  bool stopping_ = false;
  std::error_code error_;
  std::thread worker_;  // started once everything above is in place, joined before it goes
};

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

// ---------------------------------------------------------------------------------------------
// Writing: GNU tar headers of our own (with long names and old-GNU sparse maps), compressed by
// zlib at level 6 with a fixed header, so the same tree always gives the same bytes.

class GzipBuffer {
 public:
  GzipBuffer() {
    initialized_ = ::deflateInit2(&stream_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    header_.time = 0;
    header_.os = 255;
    if (initialized_) initialized_ = ::deflateSetHeader(&stream_, &header_) == Z_OK;
  }
  ~GzipBuffer() {
    if (initialized_) ::deflateEnd(&stream_);
  }
  GzipBuffer(const GzipBuffer&) = delete;
  GzipBuffer& operator=(const GzipBuffer&) = delete;

  bool initialized() const { return initialized_; }

  std::error_code append(const void* data, std::size_t size) { return run(data, size, Z_NO_FLUSH); }
  std::error_code finish() { return run(nullptr, 0, Z_FINISH); }

  // The whole compressed stream in one string. Pieces are released as they are copied, so the
  // archive is held about once, not twice as a growing string's reallocations would.
  std::string take() {
    std::size_t total = 0;
    for (const auto& piece : pieces_) total += piece.size();
    std::string whole;
    whole.resize_and_overwrite(total, [this](char* out, std::size_t size) {
      std::size_t at = 0;
      while (!pieces_.empty()) {
        std::memcpy(out + at, pieces_.front().data(), pieces_.front().size());
        at += pieces_.front().size();
        pieces_.pop_front();
      }
      return size;
    });
    return whole;
  }

 private:
  std::error_code run(const void* data, std::size_t size, int flush) {
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      stream_.next_out = chunk_.data();
      stream_.avail_out = static_cast<uInt>(chunk_.size());
      int result = ::deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) return errno_code(EIO);
      collect(reinterpret_cast<const char*>(chunk_.data()), chunk_.size() - stream_.avail_out);
      if (flush == Z_FINISH ? result == Z_STREAM_END : (stream_.avail_out != 0 && stream_.avail_in == 0)) break;
    }
    return {};
  }

  void collect(const char* data, std::size_t size) {
    while (size > 0) {
      if (pieces_.empty() || pieces_.back().size() == kPieceSize) {
        pieces_.emplace_back();
        pieces_.back().reserve(kPieceSize);
      }
      std::size_t taken = std::min(size, kPieceSize - pieces_.back().size());
      pieces_.back().append(data, taken);
      data += taken;
      size -= taken;
    }
  }

  static constexpr std::size_t kPieceSize = 1 << 20;
  z_stream stream_{};
  gz_header header_{};  // zlib keeps a pointer to it until the header is written
  bool initialized_ = false;
  std::array<unsigned char, 64 * 1024> chunk_{};
  std::deque<std::string> pieces_;
};

constexpr std::size_t kBlockSize = 512;
using Block = std::array<char, kBlockSize>;

// Octal with a terminating NUL when it fits, else GNU base-256 (two's complement, big-endian).
void put_number(char* field, std::size_t width, std::int64_t value) {
  std::uint64_t octal_limit = 1ull << (3 * (width - 1));
  if (value >= 0 && static_cast<std::uint64_t>(value) < octal_limit) {
    std::uint64_t rest = static_cast<std::uint64_t>(value);
    for (std::size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (rest & 7));
      rest >>= 3;
    }
    field[width - 1] = '\0';
    return;
  }
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(bits & 0xff);
    bits = value < 0 ? (bits >> 8) | (0xffull << 56) : bits >> 8;
  }
  field[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
}

void put_text(char* field, std::size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

struct Extent {
  std::int64_t offset;
  std::int64_t length;
};

struct MemberHeader {
  std::string name;
  char type = '0';
  struct stat status {};
  std::int64_t size = 0;  // bytes of data that follow the header
  std::string link_target;
  std::vector<Extent> sparse_map;  // type 'S' only
};

class TarWriter {
 public:
  explicit TarWriter(GzipBuffer& out) : out_(out) {}

  std::error_code write_member(const MemberHeader& member) {
    if (member.name.size() >= 100) {
      if (auto error = write_long_text('L', member.name)) return error;
    }
    if (member.link_target.size() >= 100) {
      if (auto error = write_long_text('K', member.link_target)) return error;
    }
    Block header{};
    const struct stat& st = member.status;
    put_text(&header[0], 100, member.name);
    put_number(&header[100], 8, st.st_mode & 07777);
    put_number(&header[108], 8, st.st_uid);
    put_number(&header[116], 8, st.st_gid);
    put_number(&header[124], 12, member.size);
    put_number(&header[136], 12, st.st_mtim.tv_sec);
    header[156] = member.type;
    put_text(&header[157], 100, member.link_target);
    if (member.type == '3' || member.type == '4') {
      put_number(&header[329], 8, major(st.st_rdev));
      put_number(&header[337], 8, minor(st.st_rdev));
    }
    std::vector<Block> extensions;
    if (member.type == 'S') {
      const auto& map = member.sparse_map;
      std::size_t index = 0;
      for (; index < map.size() && index < 4; ++index) {
        put_number(&header[386 + index * 24], 12, map[index].offset);
        put_number(&header[386 + index * 24 + 12], 12, map[index].length);
      }
      header[482] = index < map.size() ? '1' : '\0';
      put_number(&header[483], 12, st.st_size);
      while (index < map.size()) {
        Block& extension = extensions.emplace_back();
        for (std::size_t slot = 0; slot < 21 && index < map.size(); ++slot, ++index) {
          put_number(&extension[slot * 24], 12, map[index].offset);
          put_number(&extension[slot * 24 + 12], 12, map[index].length);
        }
        extension[504] = index < map.size() ? '1' : '\0';
      }
    }
    finish_header(header);
    if (auto error = out_.append(header.data(), header.size())) return error;
    for (const auto& extension : extensions) {
      if (auto error = out_.append(extension.data(), extension.size())) return error;
    }
    return {};
  }

  std::error_code write_data(const void* data, std::size_t size) {
    written_in_member_ += size;
    return out_.append(data, size);
  }

  // Pads the member's data to a whole block.
  std::error_code end_data() {
    static const Block zeros{};
    std::size_t tail = written_in_member_ % kBlockSize;
    written_in_member_ = 0;
    return tail == 0 ? std::error_code{} : out_.append(zeros.data(), kBlockSize - tail);
  }

  std::error_code end_archive() {
    static const std::array<char, 2 * kBlockSize> zeros{};
    return out_.append(zeros.data(), zeros.size());
  }

 private:
  static void finish_header(Block& header) {
    std::memcpy(&header[257], "ustar  ", 8);  // GNU magic and version, NUL included
    std::memset(&header[148], ' ', 8);
    unsigned sum = 0;
    for (char byte : header) sum += static_cast<unsigned char>(byte);
    put_number(&header[148], 7, sum);  // six digits and NUL; the eighth byte stays a space
  }

  // A GNU long-name ('L') or long-link ('K') pseudo-member holding the text and a NUL.
  std::error_code write_long_text(char type, const std::string& text) {
    Block header{};
    put_text(&header[0], 100, "././@LongLink");
    put_number(&header[100], 8, 0644);
    put_number(&header[108], 8, 0);
    put_number(&header[116], 8, 0);
    put_number(&header[124], 12, static_cast<std::int64_t>(text.size() + 1));
    put_number(&header[136], 12, 0);
    header[156] = type;
    finish_header(header);
    if (auto error = out_.append(header.data(), header.size())) return error;
    if (auto error = write_data(text.c_str(), text.size() + 1)) return error;
    return end_data();
  }

  GzipBuffer& out_;
  std::uint64_t written_in_member_ = 0;
};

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

const std::error_category& archive_category() {
  static const ArchiveCategory category;
  return category;
}

std::error_code make_error_code(ArchiveErrc errc) { return {static_cast<int>(errc), archive_category()}; }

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

std::expected<Package, ApiError> unpack_tarball(std::string_view name, const std::string& archive_path,
                                                const ArchiveLimits& limits) {
  if (!is_valid_package_name(name)) return std::unexpected(ApiError::internal());
  std::string snapshot = snapshot_dir(name);
  struct stat status {};
  if (::lstat(snapshot.c_str(), &status) != 0) {
    std::error_code error;
    std::filesystem::create_directories(snapshot, error);
    if (error) return std::unexpected(ApiError::internal());
  }
  auto extracted = extract_tarball(archive_path, snapshot, limits);
  if (!extracted) return std::unexpected(ApiError::internal());
  return load_package(name);
}

std::expected<std::string, std::error_code> pack_directory(const std::string& directory) {
  auto packer = std::make_unique<Packer>(directory);
  return packer->run();
}

std::expected<std::string, std::error_code> pack_snapshot(std::string_view name) {
  if (!is_valid_package_name(name)) return std::unexpected(errno_code(EINVAL));
  return pack_directory(snapshot_dir(name));
}

}  // namespace pelk
