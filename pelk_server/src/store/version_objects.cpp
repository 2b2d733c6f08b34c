#include "store/version_objects.h"

#include "archive/content_digest.h"
#include "package/data_layout.h"
#include "pelk_common/files.h"
#include "store/flush_tree.h"
#include "store/version_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace pelk::store {
namespace {

constexpr std::string_view kObjectsName = "objects";
constexpr std::string_view kNewObjectSuffix = ".new";

std::string object_path(const std::string& package_directory, const ManifestEntry& entry) {
  return join_path(objects_dir(package_directory), object_name(entry));
}

std::string fanout_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::error_code write_whole(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Makes `path` a new name of the file open at `source` (O_PATH), making its fan-out directory
// when missing. An existing object of the name is the same object.
std::error_code link_object(int source, const std::string& path) {
  const std::string source_path = fmt::format("/proc/self/fd/{}", source);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::linkat(AT_FDCWD, source_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 || errno == EEXIST) {
      return {};
    }
    if (errno != ENOENT || attempt > 0) break;
    if (::mkdir(fanout_of(path).c_str(), 0777) != 0 && errno != EEXIST) return errno_code();
  }
  return errno_code();
}

// Writes `content` as the object at `path`, flushed, through a temporary name.
std::error_code write_object(const std::string& path, std::string_view content) {
  if (::mkdir(fanout_of(path).c_str(), 0777) != 0 && errno != EEXIST) return errno_code();
  const std::string temporary = path + std::string(kNewObjectSuffix);
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file.valid()) return errno_code();
  std::error_code error = write_whole(file.get(), content);
  if (!error && ::fsync(file.get()) != 0) error = errno_code();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno_code();
  if (error) ::unlink(temporary.c_str());
  return error;
}

// The target of the link open at `link` (O_PATH, not followed).
std::expected<std::string, std::error_code> link_target(int link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
  if (length < 0) return std::unexpected(errno_code());
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Copies the regular file `source` into the new file `path` below `top`, holes kept where the
// file system reports them, with the entry's mode and time.
std::error_code copy_object(int source, int top, const ManifestEntry& entry) {
  FileDescriptor copy(::openat(top, entry.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!copy.valid()) return errno_code();
  const auto size = static_cast<off_t>(entry.size);
  for (off_t position = 0; position < size;) {
    off_t data = ::lseek(source, position, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole up to the end
      return errno_code();
    }
    off_t hole = ::lseek(source, data, SEEK_HOLE);
    if (hole < 0) return errno_code();
    hole = std::min(hole, size);
    off_t from = data;
    off_t to = data;
    while (from < hole) {
      const ssize_t copied = ::copy_file_range(source, &from, copy.get(), &to, static_cast<std::size_t>(hole - from), 0);
      if (copied < 0) return errno_code();
      if (copied == 0) return errno_code(EIO);  // shorter than its recorded size
    }
    position = hole;
  }
  if (::ftruncate(copy.get(), size) != 0 || ::fchmod(copy.get(), entry.mode) != 0) return errno_code();
  const struct timespec times[2] = {{entry.mtime, entry.mtime_nanoseconds}, {entry.mtime, entry.mtime_nanoseconds}};
  if (::futimens(copy.get(), times) != 0) return errno_code();
  return {};
}

}  // namespace

std::string objects_dir(const std::string& package_directory) {
  return join_path(versions_dir(package_directory), kObjectsName);
}

std::string object_name(const ManifestEntry& entry) {
  const std::string_view digest = entry.sha256;
  if (entry.kind == 'l') return fmt::format("{}/{}-link", digest.substr(0, 2), digest);
  return fmt::format("{}/{}-{:04o}-{}.{:09}", digest.substr(0, 2), digest, entry.mode, entry.mtime,
                     entry.mtime_nanoseconds);
}

bool is_as_recorded(int fd, const ManifestEntry& entry) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_size) == entry.size && status.st_mtim.tv_sec == entry.mtime &&
         status.st_mtim.tv_nsec == entry.mtime_nanoseconds && (status.st_mode & 07777) == entry.mode;
}

std::string hard_link_groups_text(const HardLinkGroups& groups) {
  std::string text;
  for (const auto& group : groups) {
    for (std::size_t i = 0; i < group.size(); ++i) text += fmt::format("{}{}", i == 0 ? "" : " ", group[i]);
    text += '\n';
  }
  return text;
}

std::optional<HardLinkGroups> parse_hard_link_groups(std::string_view text, std::size_t entries) {
  HardLinkGroups groups;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::vector<std::size_t>& group = groups.emplace_back();
    while (!line.empty()) {
      std::size_t index = 0;
      const auto parsed = std::from_chars(line.data(), line.data() + line.size(), index);
      if (parsed.ec != std::errc{} || index >= entries || (!group.empty() && index <= group.back())) return std::nullopt;
      group.push_back(index);
      line.remove_prefix(static_cast<std::size_t>(parsed.ptr - line.data()));
      if (!line.empty()) {
        if (line.front() != ' ' || line.size() == 1) return std::nullopt;
        line.remove_prefix(1);
      }
    }
    if (group.size() < 2) return std::nullopt;
  }
  return groups;
}

std::expected<HardLinkGroups, std::error_code> store_tree_objects(const std::string& package_directory,
                                                                 const std::string& root, const Manifest& manifest) {
  FileDescriptor top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return std::unexpected(errno_code());
  const std::string objects = objects_dir(package_directory);
  if (::mkdir(objects.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code());
  std::set<std::string> written_into;
  std::map<std::pair<dev_t, ino_t>, std::vector<std::size_t>> paths_of_inode;
  for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
    const ManifestEntry& entry = manifest.entries[index];
    if (entry.kind == 'd') continue;
    FileDescriptor source = open_path_beneath(top.get(), entry.path);
    if (!source.valid()) return std::unexpected(errno_code());
    const std::string path = object_path(package_directory, entry);
    if (entry.kind == 'f') {
      struct stat status {};
      if (!is_as_recorded(source.get(), entry) || ::fstat(source.get(), &status) != 0) {
        return std::unexpected(errno_code(ESTALE));
      }
      paths_of_inode[{status.st_dev, status.st_ino}].push_back(index);
      if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (auto error = link_object(source.get(), path)) return std::unexpected(error);
    } else {
      if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) continue;
      auto target = link_target(source.get());
      if (!target) return std::unexpected(target.error());
      if (digest_hex(digest_of(*target)) != entry.sha256) return std::unexpected(errno_code(ESTALE));
      if (auto error = write_object(path, *target)) return std::unexpected(error);
    }
    written_into.insert(fanout_of(path));
  }
  std::vector<std::string> flushed(written_into.begin(), written_into.end());
  if (!flushed.empty()) flushed.push_back(objects);  // fan-out directories it may have made
  if (auto error = flush_directories(flushed)) return std::unexpected(error);
  HardLinkGroups groups;
  for (auto& [inode, paths] : paths_of_inode) {
    if (paths.size() > 1) groups.push_back(std::move(paths));
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::error_code build_version_tree(const std::string& package_directory, const Manifest& manifest,
                                   const HardLinkGroups& groups, const std::string& destination) {
  if (::mkdir(destination.c_str(), 0777) != 0) return errno_code();
  FileDescriptor top(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return errno_code();
  // The first path built of each group, which the group's later paths become links to.
  std::unordered_map<std::size_t, std::size_t> group_of;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    for (std::size_t index : groups[group]) group_of[index] = group;
  }
  std::unordered_map<std::size_t, const std::string*> built_of_group;
  std::unordered_map<std::string, bool> objects_used;
  for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
    const ManifestEntry& entry = manifest.entries[index];
    const char* path = entry.path.c_str();
    if (entry.kind == 'd') {
      if (::mkdirat(top.get(), path, 0700) != 0) return errno_code();
      continue;
    }
    const std::string object = object_path(package_directory, entry);
    if (entry.kind == 'l') {
      auto target = read_whole_file(object, PATH_MAX);
      if (!target) return target.error();
      if (::symlinkat(target->c_str(), top.get(), path) != 0) return errno_code();
      continue;
    }
    auto group = group_of.find(index);
    if (group != group_of.end()) {
      if (auto built = built_of_group.find(group->second); built != built_of_group.end()) {
        if (::linkat(top.get(), built->second->c_str(), top.get(), path, 0) != 0) return errno_code();
        continue;
      }
      built_of_group.emplace(group->second, &entry.path);
    }
    FileDescriptor source(::open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) return errno_code();
    if (!is_as_recorded(source.get(), entry)) return errno_code(EBADMSG);
    // An object already built at another path that was not the same inode gets a copy of its own.
    if (objects_used[object]) {
      if (auto error = copy_object(source.get(), top.get(), entry)) return error;
      continue;
    }
    objects_used[object] = true;
    const std::string source_path = fmt::format("/proc/self/fd/{}", source.get());
    if (::linkat(AT_FDCWD, source_path.c_str(), top.get(), path, AT_SYMLINK_FOLLOW) != 0) return errno_code();
  }
  if (auto error = settle_tree_times(destination, manifest)) return error;
  // Modes last, deepest first: a directory that forbids writing is finished after its contents.
  for (std::size_t index = manifest.entries.size(); index-- > 0;) {
    const ManifestEntry& entry = manifest.entries[index];
    if (entry.kind == 'd' && ::fchmodat(top.get(), entry.path.c_str(), entry.mode, 0) != 0) return errno_code();
  }
  return {};
}

struct timespec tree_time(const Manifest& manifest) {
  struct timespec newest {0, 0};
  for (const auto& entry : manifest.entries) {
    if (entry.kind != 'f') continue;
    if (entry.mtime > newest.tv_sec || (entry.mtime == newest.tv_sec && entry.mtime_nanoseconds > newest.tv_nsec)) {
      newest = {static_cast<time_t>(entry.mtime), static_cast<long>(entry.mtime_nanoseconds)};
    }
  }
  return newest;
}

std::error_code settle_tree_times(const std::string& root, const Manifest& manifest) {
  const struct timespec time = tree_time(manifest);
  const struct timespec times[2] = {time, time};
  FileDescriptor top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return errno_code();
  for (const auto& entry : manifest.entries) {
    if (entry.kind == 'f') continue;
    // A directory whose mode forbids search keeps what is below it from being reached: it is
    // left as it is, as the rest of the tree would be by a pack that cannot read it.
    if (::utimensat(top.get(), entry.path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && errno != EACCES) {
      return errno_code();
    }
  }
  if (::utimensat(AT_FDCWD, root.c_str(), times, 0) != 0) return errno_code();
  return {};
}

std::optional<std::string> object_damage(const std::string& package_directory, const ManifestEntry& entry) {
  FileDescriptor object(::open(object_path(package_directory, entry).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!object.valid()) return errno == ENOENT ? "missing" : "cannot be read: " + os_error_text(errno);
  struct stat status {};
  if (::fstat(object.get(), &status) != 0) return "cannot be read: " + os_error_text(errno);
  if (entry.kind == 'f') {
    if (static_cast<std::uint64_t>(status.st_size) != entry.size) {
      return fmt::format("size {} where the manifest has {}", status.st_size, entry.size);
    }
    if ((status.st_mode & 07777) != entry.mode) {
      return fmt::format("mode {:04o} where the manifest has {:04o}", status.st_mode & 07777, entry.mode);
    }
    if (status.st_mtim.tv_sec != entry.mtime || status.st_mtim.tv_nsec != entry.mtime_nanoseconds) {
      return fmt::format("modified at {}.{:09} where the manifest has {}.{:09}", status.st_mtim.tv_sec,
                         status.st_mtim.tv_nsec, entry.mtime, entry.mtime_nanoseconds);
    }
  }
  auto digest = digest_file(object.get());
  if (!digest) return "cannot be read: " + digest.error().message();
  if (digest_hex(*digest) != entry.sha256) return "content differs from the manifest";
  return std::nullopt;
}

std::size_t remove_unkept_objects(const std::string& package_directory, const std::unordered_set<std::string>& kept) {
  std::size_t removed = 0;
  const std::string objects = objects_dir(package_directory);
  DirectoryHandle top(::opendir(objects.c_str()));
  std::vector<std::string> fanouts;
  while (struct dirent* entry = top ? ::readdir(top.get()) : nullptr) {
    if (std::string_view(entry->d_name).size() == 2) fanouts.emplace_back(entry->d_name);
  }
  for (const auto& fanout : fanouts) {
    const std::string directory = join_path(objects, fanout);
    DirectoryHandle listing(::opendir(directory.c_str()));
    std::vector<std::string> unkept;
    while (struct dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || kept.contains(fanout + "/" + std::string(name))) continue;
      unkept.emplace_back(name);
    }
    for (const auto& name : unkept) {
      if (::unlink(join_path(directory, name).c_str()) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace pelk::store
