#include "archive/directory_chain.h"

#include "archive/archive_error.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelk {
namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

// The walk's own sign that a symbolic link stands where a directory was to be opened.
const std::error_code kLinkInTheWay(ELOOP, std::system_category());

bool is_link(int directory_fd, const char* name) {
  struct stat status {};
  return ::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Pushes the components of `path` onto `pending` so that the first comes out first.
void push_components(std::vector<std::string>& pending, std::string_view path) {
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != ".") pending.emplace_back(last);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
}

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  return joined;
}

}  // namespace

std::expected<int, std::error_code> DirectoryChain::open_directory(std::string_view path) {
  std::vector<std::string> names;
  auto walked = walk(path, Goal::open_directory, names);
  if (!walked) return std::unexpected(walked.error());
  return fd_at(levels_.size());
}

std::expected<std::string, std::error_code> DirectoryChain::resolve(std::string_view path, bool follow_last) {
  std::vector<std::string> names;
  auto walked = walk(path, follow_last ? Goal::resolve_following_last : Goal::resolve_keeping_last, names);
  if (!walked) return std::unexpected(walked.error());
  return join(names);
}

std::string DirectoryChain::path() const {
  std::string joined;
  for (const auto& level : levels_) {
    if (!joined.empty()) joined += '/';
    joined += level.name;
  }
  return joined;
}

// Runs of plain names are opened in one step; a link where a directory should be is read from its
// real parent and its target put in front of what is left; ".." leaves the last directory. A run
// that ends in ".." is only looked at, and one that does not exist goes on as text, as the name
// of something about to be made would.
std::expected<void, std::error_code> DirectoryChain::walk(std::string_view path, Goal goal,
                                                          std::vector<std::string>& names) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::string> pending;  // the next component last
  push_components(pending, path);
  names.clear();
  std::size_t text_from = kNone;  // names from here on were not found as directories
  int links = 0;
  for (;;) {
    while (!pending.empty() && pending.back() != "..") {
      names.push_back(std::move(pending.back()));
      pending.pop_back();
    }
    const bool at_end = pending.empty();
    const bool last_is_directory = goal == Goal::open_directory || !at_end;
    const std::size_t directories = last_is_directory || names.empty() ? names.size() : names.size() - 1;
    const bool create = goal == Goal::open_directory && at_end;
    std::size_t link_at = kNone;
    if (text_from == kNone || create) {
      auto opened = open_names(names, directories, create);
      if (opened) {
        text_from = kNone;
        if (!last_is_directory && !names.empty() && goal == Goal::resolve_following_last &&
            is_link(fd_at(directories), names.back().c_str())) {
          link_at = directories;
        }
      } else if (opened.error() == kLinkInTheWay) {
        link_at = levels_.size();  // the chain holds what opened before the link
      } else if (!create && (opened.error() == std::error_code(ENOENT, std::system_category()) ||
                             opened.error() == std::error_code(ENOTDIR, std::system_category()))) {
        text_from = levels_.size();
      } else {
        return std::unexpected(opened.error());
      }
    }
    if (link_at != kNone) {
      if (++links > kMaxLinks) return std::unexpected(errno_code(ELOOP));
      auto target = read_link(link_at, names[link_at]);
      if (!target) return std::unexpected(target.error());
      if (target->empty() || target->front() == '/') return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
      for (std::size_t i = names.size(); i-- > link_at + 1;) pending.push_back(std::move(names[i]));
      names.resize(link_at);
      push_components(pending, *target);
      continue;
    }
    if (at_end) return {};
    pending.pop_back();  // ".."
    if (names.empty()) return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    names.pop_back();
    if (text_from != kNone && names.size() <= text_from) text_from = kNone;
  }
}

std::expected<void, std::error_code> DirectoryChain::open_names(const std::vector<std::string>& names,
                                                                std::size_t count, bool create) {
  std::size_t shared = 0;
  while (shared < count && shared < levels_.size() && levels_[shared].name == names[shared]) ++shared;
  if (shared == count && shared == levels_.size()) return {};

  levels_.resize(shared);
  if (shared != 0 && !levels_[shared - 1].fd.valid()) {
    if (!descend(deepest_open_level(shared), shared, names, false)) {
      // What was known no longer holds: start again from the top.
      forget();
      shared = 0;
    }
  }
  // Keep the level where the two walks part open: members often alternate between its branches.
  // The one kept before goes (a deeper one went with the levels below `shared`).
  if (fork_depth_ != 0 && fork_depth_ < shared) levels_[fork_depth_ - 1].fd = FileDescriptor();
  fork_depth_ = shared;
  if (shared == count) return {};
  return descend(shared, count, names, create);
}

std::size_t DirectoryChain::deepest_open_level(std::size_t at_most) const {
  for (std::size_t depth = at_most; depth > 0; --depth) {
    if (levels_[depth - 1].fd.valid()) return depth;
  }
  return 0;
}

std::expected<void, std::error_code> DirectoryChain::descend(std::size_t from, std::size_t to,
                                                             const std::vector<std::string>& names, bool create) {
  auto add_levels_to = [&](std::size_t depth, FileDescriptor fd) {
    levels_.resize(std::min(levels_.size(), depth));
    for (std::size_t level = levels_.size(); level < depth; ++level) levels_.push_back(Level{names[level], FileDescriptor()});
    levels_[depth - 1].fd = std::move(fd);
  };
  if (auto fd = open_in_one_call(names, from, to)) {
    add_levels_to(to, std::move(*fd));
    return {};
  }
  // One component at a time: this makes what is missing and tells a link from other failures.
  FileDescriptor current;
  for (std::size_t depth = from; depth < to; ++depth) {
    const int at = depth == from ? fd_at(from) : current.get();
    const char* name = names[depth].c_str();
    int fd = ::openat(at, name, kDirectoryFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code());
      fd = ::openat(at, name, kDirectoryFlags);
    }
    if (fd < 0) {
      // O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link: tell the two apart.
      int error = errno;
      if (error == ENOTDIR && is_link(at, name)) error = ELOOP;
      if (depth != from) add_levels_to(depth, std::move(current));
      return std::unexpected(errno_code(error));
    }
    current = FileDescriptor(fd);
  }
  add_levels_to(to, std::move(current));
  return {};
}

// The kernel walks the whole run, refusing any symbolic link and any step out of the start: the
// same rules as the walk one component at a time, in one system call. It makes nothing; a missing
// directory, like any other failure, leaves the work to the walk one component at a time.
std::expected<FileDescriptor, std::error_code> DirectoryChain::open_in_one_call(const std::vector<std::string>& names,
                                                                               std::size_t first, std::size_t last) {
  if (!single_call_works_) return std::unexpected(errno_code(ENOSYS));
  std::string relative;
  for (std::size_t i = first; i < last; ++i) {
    if (i != first) relative += '/';
    relative += names[i];
  }
  struct open_how how {};
  how.flags = kDirectoryFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, fd_at(first), relative.c_str(), &how, sizeof how);
  if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
  if (errno == ENOSYS || errno == E2BIG) single_call_works_ = false;
  return std::unexpected(errno_code());
}

std::expected<std::string, std::error_code> DirectoryChain::read_link(std::size_t depth, const std::string& name) const {
  struct stat status {};
  if (::fstatat(fd_at(depth), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_code());
  std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
  ssize_t length = ::readlinkat(fd_at(depth), name.c_str(), target.data(), target.size());
  if (length < 0) return std::unexpected(errno_code());
  target.resize(static_cast<std::size_t>(length));
  return target;
}

}  // namespace pelk
