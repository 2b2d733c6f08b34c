#include "store/version_verify.h"

#include "archive/content_digest.h"
#include "package/data_layout.h"
#include "package/model.h"
#include "pelk_common/files.h"
#include "pelk_common/log.h"
#include "store/version_history.h"
#include "store/version_objects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace pelk::store {
namespace {

std::string describe_change(const ManifestEntry& stored, const ManifestEntry& found) {
  if (stored.kind != found.kind) return fmt::format("kind {} where the manifest has {}", found.kind, stored.kind);
  if (stored.size != found.size) return fmt::format("size {} where the manifest has {}", found.size, stored.size);
  if (stored.sha256 != found.sha256) return "content differs from the manifest";
  if (stored.mode != found.mode) return fmt::format("mode {:04o} where the manifest has {:04o}", found.mode, stored.mode);
  return fmt::format("modified at {}.{:09} where the manifest has {}.{:09}", found.mtime, found.mtime_nanoseconds,
                     stored.mtime, stored.mtime_nanoseconds);
}

}  // namespace

VerifySummary verify_package(std::string_view name, const std::function<void(const VersionDamage&)>& report) {
  VerifySummary summary;
  if (!is_valid_package_name(name)) {
    ++summary.damages;
    report({std::string(name), "", "", "no such package"});
    return summary;
  }
  const std::string package_directory = package_dir(name);
  struct stat status {};
  if (::stat(package_directory.c_str(), &status) != 0) {
    ++summary.damages;
    report({std::string(name), "", "", "no such package"});
    return summary;
  }
  // Versions share objects: each one is read once, and its finding told for every version.
  std::unordered_map<std::string, std::expected<ManifestEntry, std::string>> object_findings;
  for (const auto& listed : list_versions(package_directory)) {
    const std::string& id = listed.record.id;
    std::vector<std::pair<std::string, std::string>> damages;
    auto damage = [&](std::string path, std::string problem) { damages.emplace_back(std::move(path), std::move(problem)); };
    const bool compact = !listed.current && listed.record.compact();
    std::optional<OpenVersion> opened;
    if (!compact) {
      auto tree = open_version(package_directory, id);
      if (!tree) continue;  // removed since it was listed
      opened.emplace(std::move(*tree));
    }
    auto text = read_manifest_text(package_directory, id);
    if (!text) {
      damage("", "the manifest cannot be read: " + text.error().message());
    } else if (digest_hex(digest_of(*text)) != id) {
      damage("", "the manifest does not match the version's id");
    } else if (auto stored = parse_manifest(*text); !stored) {
      damage("", "the manifest cannot be parsed: " + stored.error());
    } else if (compact) {
      for (const auto& entry : stored->entries) {
        if (entry.kind == 'd') continue;
        const std::string object = object_name(entry);
        auto finding = object_findings.find(object);
        if (finding == object_findings.end()) {
          finding = object_findings.emplace(object, stored_object_entry(package_directory, entry)).first;
        }
        if (!finding->second) {
          damage(entry.path, finding->second.error());
          continue;
        }
        ManifestEntry found = *finding->second;
        found.path = entry.path;  // an object found under another path of this or another version
        if (!(found == entry)) damage(entry.path, describe_change(entry, found));
      }
    } else if (auto found = build_manifest(opened->tree.root_path()); !found) {
      damage("", "the tree cannot be read: " + found.error().message());
    } else {
      std::map<std::string_view, const ManifestEntry*> on_disk;
      for (const auto& entry : found->entries) on_disk.emplace(entry.path, &entry);
      for (const auto& entry : stored->entries) {
        auto match = on_disk.find(entry.path);
        if (match == on_disk.end()) {
          damage(entry.path, "missing");
          continue;
        }
        if (!(*match->second == entry)) damage(entry.path, describe_change(entry, *match->second));
        on_disk.erase(match);
      }
      for (const auto& [path, entry] : on_disk) damage(std::string(path), "not in the manifest");
    }
    // A version removed while it was read (a push's retention) lost its files to the removal.
    if (!damages.empty() && !find_version(package_directory, id)) continue;
    for (auto& [path, problem] : damages) report({std::string(name), id, std::move(path), std::move(problem)});
    const auto damage_count = static_cast<unsigned>(damages.size());
    ++summary.versions;
    if (damage_count > 0) ++summary.damaged_versions;
    summary.damages += damage_count;
  }
  return summary;
}

int run_verify_command(const std::vector<std::string>& names) {
  std::vector<std::string> packages = names;
  if (packages.empty()) {
    DirectoryHandle listing(::opendir(repos_dir().c_str()));
    while (struct dirent* entry = listing ? ::readdir(listing.get()) : nullptr) {
      if (is_valid_package_name(entry->d_name)) packages.emplace_back(entry->d_name);
    }
    std::sort(packages.begin(), packages.end());
  }
  VerifySummary total;
  for (const auto& name : packages) {
    VerifySummary summary = verify_package(name, [](const VersionDamage& damage) {
      fmt::print("{}{}{}{}{}: {}\n", escape_controls(damage.package), damage.id.empty() ? "" : " ", damage.id,
                 damage.path.empty() ? "" : " ", escape_controls(damage.path), damage.problem);
    });
    total.versions += summary.versions;
    total.damaged_versions += summary.damaged_versions;
    total.damages += summary.damages;
  }
  fmt::print("{} versions of {} packages verified: {} damaged, {} damaged files or entries\n", total.versions,
             packages.size(), total.damaged_versions, total.damages);
  std::fflush(stdout);
  return total.damages == 0 ? 0 : 1;
}

}  // namespace pelk::store
