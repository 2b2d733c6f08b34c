#include "archive/tree_walk.h"

#include "archive/archive_error.h"
#include "pelk_common/files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {
namespace {

class TreeWalker {
 public:
  TreeWalker(const WalkLimits& limits, const WalkVisitor& visit, const std::atomic<bool>* stop,
             const WalkExclusion& exclude)
      : limits_(limits), visit_(visit), stop_(stop), exclude_(exclude) {}

  std::error_code run(const std::string& root) {
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0) return errno_code();
    if (!S_ISDIR(status.st_mode)) return errno_code(ENOTDIR);
    return walk_directory(root, "", status);
  }

 private:
  std::error_code walk_directory(const std::string& path, const std::string& member_name, const struct stat& status) {
    WalkEntry entry{WalkEntry::Kind::directory, member_name.empty() ? "./" : member_name, path, status, {}};
    if (auto error = report(entry)) return error;

    std::vector<std::string> names;
    {
      DirectoryHandle directory(::opendir(path.c_str()));
      if (!directory) return errno_code();
      for (;;) {
        errno = 0;
        struct dirent* child = ::readdir(directory.get());
        if (child == nullptr) {
          if (errno != 0) return errno_code();
          break;
        }
        std::string_view name = child->d_name;
        if (name == "." || name == "..") continue;
        // Each name will be a member: a listing past the budget would fail anyway, so it is not held.
        if (names.size() >= limits_.max_members - members_) return make_error_code(ArchiveErrc::too_many_members);
        names.emplace_back(name);
      }
    }
    open_directories_.emplace_back(status.st_dev, status.st_ino);
    for (const auto& name : names) {
      std::string child_path = path + "/" + name;
      std::string child_name = member_name.empty() ? name : member_name + "/" + name;
      if (auto error = walk_entry(std::move(child_path), std::move(child_name))) return error;
    }
    open_directories_.pop_back();
    return {};
  }

  std::error_code walk_entry(std::string path, std::string member_name) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      std::error_code error = errno_code();  // a dangling link fails here, unless it is left out
      if (exclude_ && exclude_(member_name, false)) return {};
      return error;
    }
    if (exclude_ && exclude_(member_name, S_ISDIR(status.st_mode))) return {};
    if (S_ISDIR(status.st_mode)) {
      bool on_own_path = std::find(open_directories_.begin(), open_directories_.end(),
                                   std::pair{status.st_dev, status.st_ino}) != open_directories_.end();
      if (on_own_path) return report_cycle_link(std::move(path), std::move(member_name));
      return walk_directory(path, member_name, status);
    }
    WalkEntry::Kind kind;
    if (S_ISREG(status.st_mode)) {
      kind = WalkEntry::Kind::file;
    } else if (S_ISFIFO(status.st_mode)) {
      kind = WalkEntry::Kind::fifo;
    } else if (S_ISCHR(status.st_mode)) {
      kind = WalkEntry::Kind::character_device;
    } else if (S_ISBLK(status.st_mode)) {
      kind = WalkEntry::Kind::block_device;
    } else {
      return make_error_code(ArchiveErrc::unsupported_member);  // sockets
    }
    return report({kind, std::move(member_name), std::move(path), status, {}});
  }

  // A link back to a directory that contains it would be walked forever: it is reported as a link.
  std::error_code report_cycle_link(std::string path, std::string member_name) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno_code();
    if (!S_ISLNK(status.st_mode)) return errno_code(ELOOP);  // a loop without a link (bind mount)
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return errno_code();
    target.resize(static_cast<std::size_t>(length));
    return report({WalkEntry::Kind::cycle_link, std::move(member_name), std::move(path), status, std::move(target)});
  }

  // Counts the entry against the limits, then hands it to the visitor.
  std::error_code report(const WalkEntry& entry) {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
      return std::make_error_code(std::errc::operation_canceled);
    }
    if (++members_ > limits_.max_members) return make_error_code(ArchiveErrc::too_many_members);
    if (entry.kind == WalkEntry::Kind::file) {
      auto size = static_cast<std::uint64_t>(entry.status.st_size);
      if (size > limits_.max_total_bytes - total_bytes_) return make_error_code(ArchiveErrc::too_large);
      total_bytes_ += size;
    }
    return visit_(entry);
  }

  const WalkLimits& limits_;
  const WalkVisitor& visit_;
  const std::atomic<bool>* stop_;
  const WalkExclusion& exclude_;
  std::uint64_t members_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::vector<std::pair<dev_t, ino_t>> open_directories_;
};

}  // namespace

std::error_code walk_tree(const std::string& root, const WalkLimits& limits, const WalkVisitor& visit,
                          const std::atomic<bool>* stop, const WalkExclusion& exclude) {
  return TreeWalker(limits, visit, stop, exclude).run(root);
}

}  // namespace pelk
