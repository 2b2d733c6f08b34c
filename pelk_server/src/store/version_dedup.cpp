/*
 * Shares unchanged files between a stored tree and a new one by hard links, in two ways split at
 * kLinkedFileLimit. Smaller files are offered by path through PreviousVersionFiles: candidate()
 * compares metadata and hands out the recorded digest, and link() then makes the link. Larger ones
 * are replaced by link_unchanged_files() in a tree already staged. Both ways check the source
 * against its manifest entry just before linking, since an edit would otherwise spread into the
 * new tree.
 */
#include "store/version_dedup.h"

#include "pelk_common/files.h"
#include "store/version_objects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

namespace pelk::store {
namespace {

std::string twin_key(const ManifestEntry& entry) {
  // The path is left out of the key, so a large file that was renamed or moved between versions
  // still finds its twin.
  return fmt::format("{} {:o} {} {}.{}", entry.sha256, entry.mode, entry.size, entry.mtime, entry.mtime_nanoseconds);
}

bool parse_digest(std::string_view hex, ContentDigest& digest) {
  if (hex.size() != digest.size() * 2) return false;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Expects lowercase digits: "1f" becomes 1 * 16 + 15 = 31.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    digest[i] = static_cast<unsigned char>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return true;
}

}  // namespace

PreviousVersionFiles::PreviousVersionFiles(const std::string& previous_root, const Manifest& previous)
    : root_(::open(previous_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (!root_.valid()) return;
  for (const auto& entry : previous.entries) {
    // Holds a pointer into `previous.entries`, so the manifest must outlive this object and stay
    // unmodified.
    Offered offered{&entry, {}};
    if (entry.kind == 'f' && entry.size > 0 && entry.size <= kLinkedFileLimit && parse_digest(entry.sha256, offered.digest)) {
      files_.emplace(entry.path, offered);
    }
  }
}

const ContentDigest* PreviousVersionFiles::candidate(const std::string& path, std::uint64_t size, unsigned mode,
                                                     std::int64_t mtime, long mtime_nanoseconds) {
  auto found = files_.find(path);
  if (found == files_.end()) return nullptr;
  const ManifestEntry& entry = *found->second.entry;
  if (entry.size != size || entry.mode != mode || entry.mtime != mtime || entry.mtime_nanoseconds != mtime_nanoseconds) {
    return nullptr;
  }
  return &found->second.digest;
}

bool PreviousVersionFiles::link(const std::string& path, int parent_fd, const std::string& name) {
  auto found = files_.find(path);
  if (found == files_.end()) {
    errno = ENOENT;
    return false;
  }
  FileDescriptor source = open_path_beneath(root_.get(), path);
  if (!source.valid()) return false;
  if (!is_as_recorded(source.get(), *found->second.entry)) {
    errno = ESTALE;  // changed since its version was stored: never spread into a new version
    return false;
  }
  const std::string source_path = fmt::format("/proc/self/fd/{}", source.get());
  // The descriptor's name under /proc leads to the very inode that was checked, so a rename in
  // between cannot slip in another file. That name is a symbolic link, hence AT_SYMLINK_FOLLOW.
  if (::linkat(AT_FDCWD, source_path.c_str(), parent_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  ++linked_.files;
  linked_.bytes += found->second.entry->size;
  return true;
}

DeduplicatedFiles link_unchanged_files(const std::string& staged_root, const Manifest& staged,
                                       const std::string& previous_root, const Manifest& previous) {
  DeduplicatedFiles linked;
  std::unordered_map<std::string, const ManifestEntry*> twins;
  for (const auto& entry : previous.entries) {
    if (entry.kind == 'f' && entry.size > kLinkedFileLimit) twins.emplace(twin_key(entry), &entry);
  }
  if (twins.empty()) return linked;
  FileDescriptor previous_fd(::open(previous_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!previous_fd.valid()) return linked;
  for (const auto& entry : staged.entries) {
    if (entry.kind != 'f' || entry.size <= kLinkedFileLimit) continue;
    auto twin = twins.find(twin_key(entry));
    if (twin == twins.end()) continue;
    FileDescriptor source = open_path_beneath(previous_fd.get(), twin->second->path);
    if (!source.valid()) continue;
    if (!is_as_recorded(source.get(), *twin->second)) continue;  // never spread an edit
    const std::string target = staged_root + "/" + entry.path;
    // linkat() does not replace an existing name, so the link is made beside the staged copy and
    // renamed over it; the target name exists throughout.
    const std::string temporary = target + ".pelk-link";
    const std::string source_path = fmt::format("/proc/self/fd/{}", source.get());
    if (::linkat(AT_FDCWD, source_path.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) continue;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      ::unlink(temporary.c_str());
      continue;
    }
    ++linked.files;
    linked.bytes += entry.size;
  }
  return linked;
}

}  // namespace pelk::store
