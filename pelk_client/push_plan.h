#pragma once
// What a push will send, decided before its first byte goes: the options of `pelk push`, the
// checks of the tree (Pelk.toml, exclusions, links) and, for --dry-run, the list of entries.

#include "pelk_client/client_error.h"
#include "pelk_client/ignore_rules.h"
#include "pelk_client/link_guard.h"
#include "pelk_common/config.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelk::client {

struct PushOptions {
  std::string directory = ".";
  std::optional<std::string> name;    // default: the directory's own name
  std::vector<std::string> excludes;  // --exclude patterns, after the .pelkignore rules
  bool git = false;                   // pack HEAD's tree instead of the files on disk
  bool follow_links = false;          // send what in-tree links lead to instead of the links
  bool dry_run = false;               // list what would be sent; send nothing
  bool show_progress = false;
  bool json = false;
  bool quiet = false;
};

// One entry a push would send, for --dry-run.
struct PlannedEntry {
  enum class Kind { directory, file, symlink, hard_link, other } kind;
  std::string member_name;
  std::uint64_t size = 0;   // a file's bytes
  std::string link_target;  // a link's stored text; a hard link's first name
};

struct PushPlan {
  std::string name;
  PelkConfig config;  // the Pelk.toml being pushed, to recognise it on the server afterwards
  IgnoreRules rules;
  std::uint64_t data_bytes = 0;  // file bytes the pack will read (0: unknown, a git tree)
  std::optional<LinkGuard> links;  // a directory push only
  std::vector<PlannedEntry> entries;  // with dry_run only, in pack order
  std::vector<std::string> uncommitted;  // --git: `git status --porcelain` lines of the directory
};

// A directory push: Pelk.toml at the top parses and is not excluded; .pelkignore, --exclude and
// the tree's .gitignore files are read; the walk the pack will make is made ahead of it, so that
// a tree that cannot be packed, or holds a link that leads out of it, nowhere or to an excluded
// entry, fails here (local_file, naming each such link).
[[nodiscard]] std::expected<PushPlan, ClientError> plan_directory_push(const PushOptions& options);

// A --git push: the committed Pelk.toml parses (usage when --exclude or --follow-links is given,
// which do not apply). The work tree's uncommitted changes at the directory are listed in the
// plan, for a warning; with dry_run, the committed files are listed too.
[[nodiscard]] std::expected<PushPlan, ClientError> plan_git_push(const PushOptions& options);

}  // namespace pelk::client
