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
#include <atomic>
#include <charconv>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace pelk::store {
namespace {

constexpr std::string_view kObjectsName = "objects";
constexpr std::string_view kNewObjectSuffix = ".new";
// Links and copies wait on the file system (on a network one, a round trip each), not the CPU: a
// few at once let it overlap them.
constexpr unsigned kFileThreads = 8;

std::string object_path(const std::string& package_directory, const ManifestEntry& entry) {
  return join_path(objects_dir(package_directory), object_name(entry));
}

std::string fanout_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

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
  std::error_code error = write_whole_file(temporary, content);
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

// Every object's name ("X/NAME") in the store at `objects`.
std::unordered_set<std::string> list_objects(const std::string& objects) {
  std::unordered_set<std::string> names;
  DirectoryHandle top(::opendir(objects.c_str()));
  std::vector<std::string> fanouts;
  while (struct dirent* entry = top ? ::readdir(top.get()) : nullptr) {
    if (std::string_view(entry->d_name).size() == 1) fanouts.emplace_back(entry->d_name);
  }
  for (const auto& fanout : fanouts) {
    DirectoryHandle listing(::opendir(join_path(objects, fanout).c_str()));
    while (struct dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.insert(fanout + "/" + std::string(name));
    }
  }
  return names;
}

// The inode number of each regular file of the tree open at `top` that `manifest` describes, by
// entry index, from the listings of its directories (no look at each file).
std::expected<std::vector<std::pair<std::size_t, ino_t>>, std::error_code> file_inodes(int top, const Manifest& manifest) {
  std::unordered_map<std::string_view, std::size_t> index_of;
  for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
    if (manifest.entries[index].kind == 'f') index_of.emplace(manifest.entries[index].path, index);
  }
  std::vector<std::pair<std::size_t, ino_t>> inodes;
  auto list = [&](const std::string& directory) -> std::error_code {
    const int fd = ::openat(top, directory.empty() ? "." : directory.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_code();
    DirectoryHandle listing(::fdopendir(fd));
    if (!listing) {
      ::close(fd);
      return errno_code();
    }
    while (struct dirent* entry = ::readdir(listing.get())) {
      const std::string path = directory.empty() ? std::string(entry->d_name) : directory + "/" + entry->d_name;
      if (auto found = index_of.find(path); found != index_of.end()) inodes.emplace_back(found->second, entry->d_ino);
    }
    return {};
  };
  if (auto error = list("")) return std::unexpected(error);
  for (const auto& entry : manifest.entries) {
    if (entry.kind != 'd') continue;
    if (auto error = list(entry.path)) return std::unexpected(error);
  }
  return inodes;
}

// One file, link or hard link of a tree being built.
struct BuildStep {
  enum class Kind { link_object, copy, symlink, link_path };
  Kind kind;
  const ManifestEntry* entry;
  std::string from;  // the object's path, or for link_path the path (below the top) linked to
};

std::error_code run_step(int top, const BuildStep& step) {
  const ManifestEntry& entry = *step.entry;
  switch (step.kind) {
    case BuildStep::Kind::link_path:
      return ::linkat(top, step.from.c_str(), top, entry.path.c_str(), 0) == 0 ? std::error_code() : errno_code();
    case BuildStep::Kind::symlink: {
      auto target = read_whole_file(step.from, PATH_MAX);
      if (!target) return target.error();
      return ::symlinkat(target->c_str(), top, entry.path.c_str()) == 0 ? std::error_code() : errno_code();
    }
    case BuildStep::Kind::link_object: {
      // Objects change only under the package's exclusive lock, which the builder excludes.
      struct stat status {};
      if (::stat(step.from.c_str(), &status) != 0) return errno_code();
      if (!status_is_as_recorded(status, entry)) return errno_code(EBADMSG);
      return ::linkat(AT_FDCWD, step.from.c_str(), top, entry.path.c_str(), 0) == 0 ? std::error_code() : errno_code();
    }
    case BuildStep::Kind::copy: {
      FileDescriptor source(::open(step.from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!source.valid()) return errno_code();
      if (!is_as_recorded(source.get(), entry)) return errno_code(EBADMSG);
      return copy_object(source.get(), top, entry);
    }
  }
  return {};
}

// Runs `work(0)` .. `work(count - 1)`, each independent of the others, on up to kFileThreads
// threads, one for every `per_thread` items; the first error, after which the rest stop.
std::error_code run_in_parallel(std::size_t count, std::size_t per_thread,
                                const std::function<std::error_code(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::error_code failed;
  auto run_some = [&] {
    for (std::size_t index = next++; index < count; index = next++) {
      if (auto error = work(index)) {
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = error;
        next = count;
        return;
      }
    }
  };
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(kFileThreads, count / per_thread + 1));
  std::vector<std::jthread> workers;
  for (unsigned thread = 1; thread < threads; ++thread) workers.emplace_back(run_some);
  run_some();
  workers.clear();
  return failed;
}

// Runs `steps` (each makes one name, independent of the others) on a few threads.
std::error_code run_steps(int top, const std::vector<BuildStep>& steps) {
  return run_in_parallel(steps.size(), 512, [&](std::size_t index) { return run_step(top, steps[index]); });
}

}  // namespace

std::string objects_dir(const std::string& package_directory) {
  return join_path(versions_dir(package_directory), kObjectsName);
}

std::string object_name(const ManifestEntry& entry) {
  const std::string_view digest = entry.sha256;
  if (entry.kind == 'l') return fmt::format("{}/{}-link", digest.substr(0, 1), digest);
  return fmt::format("{}/{}-{:04o}-{}.{:09}", digest.substr(0, 1), digest, entry.mode, entry.mtime,
                     entry.mtime_nanoseconds);
}

bool status_is_as_recorded(const struct stat& status, const ManifestEntry& entry) {
  return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == entry.size &&
         status.st_mtim.tv_sec == entry.mtime && status.st_mtim.tv_nsec == entry.mtime_nanoseconds &&
         (status.st_mode & 07777) == entry.mode;
}

bool is_as_recorded(int fd, const ManifestEntry& entry) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status_is_as_recorded(status, entry);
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

std::expected<std::vector<std::string>, std::error_code> link_tree_objects(const std::string& package_directory,
                                                                          const std::string& root,
                                                                          const Manifest& manifest) {
  FileDescriptor top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return std::unexpected(errno_code());
  const std::string objects = objects_dir(package_directory);
  for (const std::string& directory : {versions_dir(package_directory), objects}) {
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno_code());
  }
  // A tree shares nearly all its files with the version before it: one listing of the store
  // stands for a look at each file.
  const std::unordered_set<std::string> stored = list_objects(objects);
  std::vector<const ManifestEntry*> missing;  // each object once: two threads never make one
  std::unordered_set<std::string> seen;
  std::set<std::string> written_into;
  for (const auto& entry : manifest.entries) {
    if (entry.kind == 'd') continue;
    std::string name = object_name(entry);
    if (stored.contains(name) || seen.contains(name)) continue;
    missing.push_back(&entry);
    written_into.insert(join_path(objects, name.substr(0, name.find('/'))));
    seen.insert(std::move(name));
  }
  auto store_one = [&](std::size_t index) -> std::error_code {
    const ManifestEntry& entry = *missing[index];
    FileDescriptor source = open_path_beneath(top.get(), entry.path);
    if (!source.valid()) return errno_code();
    const std::string path = join_path(objects, object_name(entry));
    if (entry.kind == 'f') {
      if (!is_as_recorded(source.get(), entry)) return errno_code(ESTALE);
      return link_object(source.get(), path);
    }
    auto target = link_target(source.get());
    if (!target) return target.error();
    if (digest_hex(digest_of(*target)) != entry.sha256) return errno_code(ESTALE);
    return write_object(path, *target);
  };
  if (auto error = run_in_parallel(missing.size(), 64, store_one)) return std::unexpected(error);
  std::vector<std::string> unflushed(written_into.begin(), written_into.end());
  if (!unflushed.empty()) unflushed.push_back(objects);  // fan-out directories it may have made
  return unflushed;
}

std::expected<HardLinkGroups, std::error_code> store_tree_objects(const std::string& package_directory,
                                                                 const std::string& root, const Manifest& manifest) {
  auto unflushed = link_tree_objects(package_directory, root, manifest);
  if (!unflushed) return std::unexpected(unflushed.error());
  if (auto error = flush_directories(*unflushed)) return std::unexpected(error);
  return tree_hard_link_groups(root, manifest);
}

std::expected<HardLinkGroups, std::error_code> tree_hard_link_groups(const std::string& root, const Manifest& manifest) {
  FileDescriptor top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return std::unexpected(errno_code());
  auto inodes = file_inodes(top.get(), manifest);
  if (!inodes) return std::unexpected(inodes.error());
  std::map<ino_t, std::vector<std::size_t>> paths_of_inode;
  for (const auto& [index, inode] : *inodes) paths_of_inode[inode].push_back(index);
  HardLinkGroups groups;
  for (auto& [inode, paths] : paths_of_inode) {
    if (paths.size() > 1) {
      std::sort(paths.begin(), paths.end());
      groups.push_back(std::move(paths));
    }
  }
  std::sort(groups.begin(), groups.end());
  return groups;
}

std::error_code build_version_tree(const std::string& package_directory, const Manifest& manifest,
                                   const HardLinkGroups& groups, const std::string& destination) {
  if (::mkdir(destination.c_str(), 0777) != 0) return errno_code();
  FileDescriptor top(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return errno_code();
  // The plan first: how each file is made. The first path of a group (or of an object) is a
  // link to the object; the group's later paths are links to that first path; a path that has
  // the object of an earlier one without being in its group gets a copy.
  std::unordered_map<std::size_t, std::size_t> group_of;
  for (std::size_t group = 0; group < groups.size(); ++group) {
    for (std::size_t index : groups[group]) group_of[index] = group;
  }
  std::vector<BuildStep> made_from_objects;  // links to objects, copies and link targets
  std::vector<BuildStep> made_from_paths;    // later paths of groups, once their first is made
  std::unordered_map<std::size_t, std::size_t> first_of_group;
  std::unordered_set<std::string> objects_used;
  for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
    const ManifestEntry& entry = manifest.entries[index];
    if (entry.kind == 'd') {
      if (::mkdirat(top.get(), entry.path.c_str(), 0700) != 0) return errno_code();
      continue;
    }
    std::string object = object_path(package_directory, entry);
    if (entry.kind == 'l') {
      made_from_objects.push_back({BuildStep::Kind::symlink, &entry, std::move(object)});
      continue;
    }
    if (auto group = group_of.find(index); group != group_of.end()) {
      auto [first, inserted] = first_of_group.emplace(group->second, index);
      if (!inserted) {
        made_from_paths.push_back({BuildStep::Kind::link_path, &entry, manifest.entries[first->second].path});
        continue;
      }
    }
    const bool copy = !objects_used.insert(object).second;
    made_from_objects.push_back({copy ? BuildStep::Kind::copy : BuildStep::Kind::link_object, &entry, std::move(object)});
  }
  if (auto error = run_steps(top.get(), made_from_objects)) return error;
  if (auto error = run_steps(top.get(), made_from_paths)) return error;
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

std::expected<ManifestEntry, std::string> stored_object_entry(const std::string& package_directory,
                                                              const ManifestEntry& entry) {
  FileDescriptor object(::open(object_path(package_directory, entry).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!object.valid()) return std::unexpected(errno == ENOENT ? "missing" : "cannot be read: " + os_error_text(errno));
  struct stat status {};
  if (::fstat(object.get(), &status) != 0) return std::unexpected("cannot be read: " + os_error_text(errno));
  auto digest = digest_file(object.get());
  if (!digest) return std::unexpected("cannot be read: " + digest.error().message());
  ManifestEntry found = entry;
  found.size = static_cast<std::uint64_t>(status.st_size);
  found.sha256 = digest_hex(*digest);
  if (entry.kind == 'f') {
    found.mode = status.st_mode & 07777;
    found.mtime = status.st_mtim.tv_sec;
    found.mtime_nanoseconds = status.st_mtim.tv_nsec;
  }
  return found;
}

std::size_t remove_unkept_objects(const std::string& package_directory, const std::unordered_set<std::string>& kept) {
  std::size_t removed = 0;
  const std::string objects = objects_dir(package_directory);
  for (const auto& name : list_objects(objects)) {
    if (!kept.contains(name) && ::unlink(join_path(objects, name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace pelk::store
