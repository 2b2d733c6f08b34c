#include "archive/tree_walk.h"

#include "archive/archive_error.h"
#include "pelk_common/files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelk {
namespace {

class TreeWalker {
 public:
  TreeWalker(const WalkLimits& limits, const WalkVisitor& visit, const std::atomic<bool>* stop,
             const WalkExclusion& exclude, const LinkPolicy& links)
      : limits_(limits), visit_(visit), stop_(stop), exclude_(exclude), links_(links) {}

  std::error_code run(const std::string& root) {
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0) return errno_code();
    if (!S_ISDIR(status.st_mode)) return errno_code(ENOTDIR);
    if (!exclude_ && limits_.max_remembered_bytes > 0) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
      if (real) real_root_ = real.get();
    }
    return walk_directory(root, "", status, false);
  }

 private:
  // A directory being walked: its listing, and which of its names is being walked now.
  struct OpenDirectory {
    std::pair<dev_t, ino_t> identity;
    const std::vector<std::string>* names;
    std::size_t current = 0;
    bool reached_through_link;
    std::unordered_map<std::string_view, std::size_t> positions{};  // filled on first need
  };

  std::error_code walk_directory(const std::string& path, const std::string& member_name, const struct stat& status,
                                 bool through_link) {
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
    // In byte order, not the listing's: the order a directory lists its names in depends on how
    // they were made, so two trees of the same files would pack differently.
    std::sort(names.begin(), names.end());
    open_directories_.push_back({{status.st_dev, status.st_ino}, &names, 0, through_link});
    for (std::size_t index = 0; index < names.size(); ++index) {
      open_directories_.back().current = index;
      const std::string& name = names[index];
      std::string child_path = path + "/" + name;
      std::string child_name = member_name.empty() ? name : member_name + "/" + name;
      if (auto error = walk_entry(std::move(child_path), std::move(child_name), through_link)) return error;
    }
    open_directories_.pop_back();
    return {};
  }

  std::error_code walk_entry(std::string path, std::string member_name, bool through_link) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      std::error_code error = errno_code();  // gone since the listing
      if (exclude_ && exclude_(member_name, false)) return {};
      return error;
    }
    if (S_ISLNK(status.st_mode)) {
      through_link = true;
      if (links_) {
        // Excluded as the walk without a policy would see it: by what it leads to.
        if (exclude_ && exclude_(member_name, leads_to_directory(path))) return {};
        auto decided = decide_link(path, member_name, status);
        if (!decided) return decided.error();
        if (!decided->follow) {
          return report({WalkEntry::Kind::symlink, std::move(member_name), std::move(path), status,
                         std::move(decided->stored_target)});
        }
      }
      if (::stat(path.c_str(), &status) != 0) {
        std::error_code error = errno_code();  // a dangling link fails here, unless it is left out
        if (exclude_ && exclude_(member_name, false)) return {};
        return error;
      }
    }
    if (exclude_ && exclude_(member_name, S_ISDIR(status.st_mode))) return {};
    if (S_ISDIR(status.st_mode)) {
      std::pair identity{status.st_dev, status.st_ino};
      bool on_own_path = std::any_of(open_directories_.begin(), open_directories_.end(),
                                     [&](const OpenDirectory& open) { return open.identity == identity; });
      if (on_own_path) return report_cycle_link(std::move(path), std::move(member_name));
      return walk_directory(path, member_name, status, through_link);
    }
    WalkEntry::Kind kind;
    if (S_ISREG(status.st_mode)) {
      kind = WalkEntry::Kind::file;
      if (auto earlier = earlier_name(path, member_name, status, through_link)) {
        return report({WalkEntry::Kind::hard_link, std::move(member_name), std::move(path), status, std::move(*earlier)});
      }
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

  // The member name under which this file was reported before, if it was; else remembers this
  // name when the file can appear again (several links, or reached through a symbolic link).
  std::optional<std::string> earlier_name(const std::string& path, const std::string& member_name,
                                          const struct stat& status, bool through_link) {
    if (limits_.max_remembered_bytes == 0) return std::nullopt;
    std::pair identity{status.st_dev, status.st_ino};
    if (!first_names_.empty()) {
      if (auto first = first_names_.find(identity); first != first_names_.end()) return first->second;
    }
    if (status.st_nlink <= 1 && !through_link) return std::nullopt;  // its one appearance
    if (status.st_nlink <= 1) {
      if (auto real = real_name_if_walked(path, status)) return real;
    }
    // Past the bound the file is not remembered: its later appearances are stored whole, as
    // files of their own, which every reader extracts alike. Nothing is dropped to make room, so a
    // name remembered stays the name of a file member already reported.
    std::uint64_t cost = member_name.size() + kRememberedEntryOverhead;
    if (cost > limits_.max_remembered_bytes - remembered_bytes_) return std::nullopt;
    remembered_bytes_ += cost;
    first_names_.emplace(identity, member_name);
    return std::nullopt;
  }

  // A file with one link reached through a symbolic link also appears once under its real path,
  // without a link, and that appearance is not remembered (trees of millions of files would be).
  // Its real path is known, though, and whether the walk has passed it follows from the listings
  // of the open directories: at the first one where the real path leaves the current path, it
  // was walked when its name comes before the name being walked there.
  std::optional<std::string> real_name_if_walked(const std::string& path, const struct stat& status) {
    if (real_root_.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    std::string_view real = resolved.get();
    const std::string_view prefix = real_root_ == "/" ? std::string_view("") : std::string_view(real_root_);
    if (real.size() <= prefix.size() + 1 || !real.starts_with(prefix) || real[prefix.size()] != '/') {
      return std::nullopt;  // outside the tree
    }
    std::string_view relative = real.substr(prefix.size() + 1);
    struct stat found {};
    if (::lstat(resolved.get(), &found) != 0 || !S_ISREG(found.st_mode) || found.st_dev != status.st_dev ||
        found.st_ino != status.st_ino) {
      return std::nullopt;
    }
    std::size_t start = 0;
    for (OpenDirectory& open : open_directories_) {
      if (open.reached_through_link) return std::nullopt;  // the real path goes through a link: impossible
      std::size_t slash = relative.find('/', start);
      std::string_view component = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
      const std::vector<std::string>& names = *open.names;
      if (component == names[open.current]) {
        if (slash == std::string_view::npos) return std::nullopt;  // the entry being walked itself
        start = slash + 1;
        continue;  // the next open directory is this component, if it is not a link
      }
      if (open.positions.empty()) {
        open.positions.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) open.positions.emplace(names[i], i);
      }
      auto position = open.positions.find(component);
      if (position == open.positions.end() || position->second > open.current) return std::nullopt;
      return std::string(relative);
    }
    return std::nullopt;
  }

  static bool leads_to_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }

  std::expected<LinkDecision, std::error_code> decide_link(const std::string& path, const std::string& member_name,
                                                          const struct stat& status) {
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    if (length < 0) return std::unexpected(errno_code());
    text.resize(static_cast<std::size_t>(length));
    return links_({WalkEntry::Kind::symlink, member_name, path, status, std::move(text)});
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
  const LinkPolicy& links_;
  // What one remembered name costs beside its text: the map's node, key and string.
  static constexpr std::uint64_t kRememberedEntryOverhead = 96;

  std::map<std::pair<dev_t, ino_t>, std::string> first_names_;  // files that can appear again, by identity
  std::uint64_t remembered_bytes_ = 0;
  std::string real_root_;  // the top's real path; empty when real paths are not used
  std::uint64_t members_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::vector<OpenDirectory> open_directories_;
};

}  // namespace

std::error_code walk_tree(const std::string& root, const WalkLimits& limits, const WalkVisitor& visit,
                          const std::atomic<bool>* stop, const WalkExclusion& exclude, const LinkPolicy& links) {
  return TreeWalker(limits, visit, stop, exclude, links).run(root);
}

}  // namespace pelk
