#pragma once
// Integrity of stored versions: each listed version's files are read again, hashed, and compared
// with the manifest stored with it, whose own digest must be the version's id: the tree of the
// current version (and of a version that keeps one), the objects of a compact version
// (version_objects.h), each object read once. Versions share files by hard links
// (version_dedup.h), so a file edited in place shows as damage in every version that holds it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::store {

struct VersionDamage {
  std::string package;
  std::string id;
  std::string path;     // empty: the version as a whole (its manifest, its tree)
  std::string problem;  // "missing", "not in the manifest", "content differs", ...
};

struct VerifySummary {
  unsigned versions = 0;
  unsigned damaged_versions = 0;
  unsigned damages = 0;
};

// Verifies every listed version of the package `name`, reporting each damage to `report` as it is
// found. A package that is not there is one damage of its own.
VerifySummary verify_package(std::string_view name, const std::function<void(const VersionDamage&)>& report);

// `pelk-server verify [NAME...]`: verifies the named packages (every package when none is named),
// printing one line per damage on standard output ("NAME ID PATH: PROBLEM") and a summary line.
// Returns the exit status: 0 when nothing is damaged, 1 otherwise.
int run_verify_command(const std::vector<std::string>& names);

}  // namespace pelk::store
