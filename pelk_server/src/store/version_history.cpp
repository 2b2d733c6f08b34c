#include "store/version_history.h"

#include "package/data_layout.h"
#include "pelk_common/files.h"
#include "pelk_common/gzip_text.h"
#include "store/private_names.h"
#include "store/pull_cache.h"
#include "store/remove_tree.h"
#include "store/retired_trees.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace pelk::store {
namespace {

constexpr std::string_view kRecordName = "version.json";
constexpr std::string_view kManifestName = "manifest.gz";  // gzip: a manifest is ~130 bytes an entry
constexpr std::string_view kNewVersionPrefix = ".new-";
constexpr std::uint64_t kRecordSizeLimit = 64 * 1024;
constexpr std::uint64_t kManifestSizeLimit = 1ull << 30;

std::error_code write_file_at(const std::string& path, std::string_view content) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return errno_code();
  while (!content.empty()) {
    ssize_t written = ::write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(file.get()) != 0) return errno_code();
  return {};
}

std::string record_text(const VersionRecord& record) {
  boost::json::object object;
  object["id"] = record.id;
  object["pushed_ns"] = record.pushed_ns;
  object["pusher"] = record.pusher;
  object["size"] = record.size;
  object["entries"] = record.entries;
  object["tree_inode"] = record.tree_inode;
  return boost::json::serialize(object);
}

std::expected<VersionRecord, std::error_code> parse_record(std::string_view text, std::string_view id) {
  const auto bad = std::unexpected(std::make_error_code(std::errc::bad_message));
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return bad;
  const auto& object = value.get_object();
  VersionRecord record;
  try {
    record.id = std::string(object.at("id").as_string());
    record.pushed_ns = object.at("pushed_ns").to_number<std::int64_t>();
    record.pusher = std::string(object.at("pusher").as_string());
    record.size = object.at("size").to_number<std::uint64_t>();
    record.entries = object.at("entries").to_number<std::uint64_t>();
    record.tree_inode = object.at("tree_inode").to_number<std::uint64_t>();
  } catch (const std::exception&) {
    return bad;
  }
  if (record.id != id) return bad;
  return record;
}

// Every readable record of the package, by id.
std::map<std::string, VersionRecord> read_all_records(const std::string& package_directory) {
  std::map<std::string, VersionRecord> records;
  const std::string directory = versions_dir(package_directory);
  DirectoryHandle listing(::opendir(directory.c_str()));
  if (!listing) return records;
  while (struct dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (!is_version_id(name)) continue;
    if (auto record = read_version_record(package_directory, name)) records.emplace(std::string(name), *record);
  }
  return records;
}

}  // namespace

std::uint64_t directory_inode(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_ino);
}

std::string versions_dir(const std::string& package_directory) {
  return join_path(package_directory, kVersionsDirectory);
}

std::string version_dir(const std::string& package_directory, std::string_view id) {
  return join_path(versions_dir(package_directory), id);
}

std::string version_tree(const std::string& package_directory, std::string_view id) {
  return join_path(version_dir(package_directory, id), "tree");
}

std::error_code store_version_record(const std::string& package_directory, const VersionRecord& record,
                                     const Manifest* manifest) {
  const std::string versions = versions_dir(package_directory);
  if (::mkdir(versions.c_str(), 0777) != 0 && errno != EEXIST) return errno_code();
  const std::string home = version_dir(package_directory, record.id);
  struct stat status {};
  if (::lstat(home.c_str(), &status) == 0) {
    // A version stored before: its manifest is the same text by its id; the record is replaced.
    const std::string temporary = join_path(home, random_name(kNewVersionPrefix));
    if (auto error = write_file_at(temporary, record_text(record))) {
      ::unlink(temporary.c_str());
      return error;
    }
    if (::rename(temporary.c_str(), join_path(home, kRecordName).c_str()) != 0) {
      std::error_code error = errno_code();
      ::unlink(temporary.c_str());
      return error;
    }
    return {};
  }
  const std::string temporary = join_path(versions, random_name(kNewVersionPrefix));
  if (::mkdir(temporary.c_str(), 0777) != 0) return errno_code();
  std::error_code error;
  if (manifest != nullptr) {
    auto compressed = gzip_text(manifest->text);
    error = compressed ? write_file_at(join_path(temporary, kManifestName), *compressed)
                       : std::make_error_code(std::errc::not_enough_memory);
  }
  if (!error) error = write_file_at(join_path(temporary, kRecordName), record_text(record));
  if (!error && ::rename(temporary.c_str(), home.c_str()) != 0) error = errno_code();
  if (error) remove_tree(temporary);
  return error;
}

std::expected<VersionRecord, std::error_code> read_version_record(const std::string& package_directory,
                                                                  std::string_view id) {
  if (!is_version_id(id)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto text = read_whole_file(join_path(version_dir(package_directory, id), kRecordName), kRecordSizeLimit);
  if (!text) return std::unexpected(text.error());
  return parse_record(*text, id);
}

std::expected<std::string, std::error_code> read_manifest_text(const std::string& package_directory,
                                                               std::string_view id) {
  if (!is_version_id(id)) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto stored = read_whole_file(join_path(version_dir(package_directory, id), kManifestName), kManifestSizeLimit);
  if (!stored) return std::unexpected(stored.error());
  return gunzip_text(*stored, kManifestSizeLimit);
}

std::vector<ListedVersion> list_versions(const std::string& package_directory) {
  std::vector<ListedVersion> listed;
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  for (auto& [id, record] : read_all_records(package_directory)) {
    const bool current = current_inode != 0 && record.tree_inode == current_inode;
    if (!current && directory_inode(version_tree(package_directory, id)) == 0) continue;
    listed.push_back({std::move(record), current});
  }
  std::sort(listed.begin(), listed.end(), [](const ListedVersion& left, const ListedVersion& right) {
    if (left.record.pushed_ns != right.record.pushed_ns) return left.record.pushed_ns > right.record.pushed_ns;
    return left.record.id < right.record.id;
  });
  return listed;
}

std::optional<ListedVersion> find_version(const std::string& package_directory, std::string_view id) {
  auto record = read_version_record(package_directory, id);
  if (!record) return std::nullopt;
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  const bool current = current_inode != 0 && record->tree_inode == current_inode;
  if (!current && directory_inode(version_tree(package_directory, id)) == 0) return std::nullopt;
  return ListedVersion{std::move(*record), current};
}

std::expected<OpenVersion, std::error_code> open_version(const std::string& package_directory,
                                                        std::string_view id) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto version = find_version(package_directory, id);
    if (!version) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string path =
        version->current ? join_path(package_directory, "repo") : version_tree(package_directory, id);
    auto tree = OpenSnapshot::open_tree(path);
    if (!tree) continue;
    if (tree->identity().second != version->record.tree_inode && version->current) continue;
    return OpenVersion{std::move(*version), std::move(*tree)};
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::optional<VersionRecord> current_version(const std::string& package_directory) {
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  if (current_inode == 0) return std::nullopt;
  for (auto& [id, record] : read_all_records(package_directory)) {
    if (record.tree_inode == current_inode) return std::move(record);
  }
  return std::nullopt;
}

bool remove_version(const std::string& package_directory, std::string_view id) {
  const std::string tree = version_tree(package_directory, id);
  if (directory_inode(tree) != 0 && !retire_tree(package_directory, tree)) return false;
  remove_tree(version_dir(package_directory, id));
  remove_stored_version_archive(package_directory, id);
  return true;
}

std::vector<std::string> apply_retention(const std::string& package_directory, const HistorySettings& settings,
                                         std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto listed = list_versions(package_directory);
  const bool has_current = std::any_of(listed.begin(), listed.end(), [](const auto& version) { return version.current; });
  // The current version holds one of the places whatever its age.
  const std::size_t others_kept = settings.keep > (has_current ? 1u : 0u) ? settings.keep - (has_current ? 1u : 0u) : 0;
  const auto max_age_ns =
      settings.max_age ? std::chrono::duration_cast<std::chrono::nanoseconds>(*settings.max_age).count() : 0;
  std::size_t kept = 0;
  for (const auto& version : listed) {
    if (version.current) continue;
    const bool too_old = settings.max_age && now_ns - version.record.pushed_ns > max_age_ns;
    if ((kept >= others_kept || too_old) && remove_version(package_directory, version.record.id)) {
      removed.push_back(version.record.id);
      continue;
    }
    ++kept;
  }
  return removed;
}

void sweep_versions(const std::string& package_directory) {
  const std::string versions = versions_dir(package_directory);
  {
    DirectoryHandle listing(::opendir(versions.c_str()));
    if (!listing) return;
    std::vector<std::string> unfinished;
    while (struct dirent* entry = ::readdir(listing.get())) {
      if (std::string_view(entry->d_name).starts_with(kNewVersionPrefix)) unfinished.emplace_back(entry->d_name);
    }
    for (const auto& name : unfinished) remove_tree(join_path(versions, name));
  }
  auto records = read_all_records(package_directory);
  const std::uint64_t current_inode = directory_inode(join_path(package_directory, "repo"));
  std::map<std::uint64_t, std::string> owner_of;
  for (const auto& [id, record] : records) owner_of[record.tree_inode] = id;
  // Where a tree may be left that belongs in a version's slot: another version's slot (a restore's
  // exchange done, its rename not), or parked beside `repo` (the same in a two-step swap).
  auto adopt = [&](const std::string& tree) {
    auto owner = owner_of.find(directory_inode(tree));
    if (owner == owner_of.end() || owner->first == current_inode) return false;
    const std::string home = version_tree(package_directory, owner->second);
    return directory_inode(home) == 0 && ::rename(tree.c_str(), home.c_str()) == 0;
  };
  for (const auto& [id, record] : records) {
    const std::string tree = version_tree(package_directory, id);
    const std::uint64_t inode = directory_inode(tree);
    if (inode == 0 || inode == record.tree_inode) continue;
    if (!adopt(tree)) (void)retire_tree(package_directory, tree);
  }
  if (current_inode != 0) {
    std::vector<std::string> parked;
    {
      DirectoryHandle listing(::opendir(package_directory.c_str()));
      while (struct dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
        if (std::string_view(entry->d_name).starts_with(kParkedPrefix)) parked.emplace_back(entry->d_name);
      }
    }
    for (const auto& name : parked) adopt(join_path(package_directory, name));
  }
  for (const auto& [id, record] : records) {
    const bool current = current_inode != 0 && record.tree_inode == current_inode;
    if (!current && directory_inode(version_tree(package_directory, id)) == 0) {
      remove_tree(version_dir(package_directory, id));
    }
  }
}

}  // namespace pelk::store
