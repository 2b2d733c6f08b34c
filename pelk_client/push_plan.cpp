/*
 * Decides what a push will send before the upload begins, for a directory on disk or for git's
 * committed tree. A directory plan gathers the ignore rules first, then makes a trial walk that
 * picks up nested .gitignore files, adds up the file sizes and applies the link guard's policy;
 * the guard's verdict comes last because it needs the rules the walk has loaded. A git plan asks
 * git for the committed Pelk.toml and the uncommitted changes. With dry_run, both also fill the
 * list of entries.
 */
#include "pelk_client/push_plan.h"

#include "archive/limits.h"
#include "archive/tree_walk.h"
#include "pelk_client/git_tree.h"
#include "pelk_client/visible_text.h"
#include "pelk_common/files.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <charconv>

namespace pelk::client {
namespace {

constexpr const char* kConfigFileName = "Pelk.toml";
constexpr const char* kIgnoreFileName = ".pelkignore";
constexpr const char* kGitIgnoreFileName = ".gitignore";
// 1 MiB (1,048,576 bytes), passed for Pelk.toml, .pelkignore and each .gitignore.
constexpr std::uint64_t kConfigSizeLimit = 1 << 20;

// Adds the .gitignore of the directory `base` ("" for the top) below `root`, when it has one.
std::expected<void, ClientError> load_gitignore(const std::string& root, const std::string& base, IgnoreRules& rules) {
  // With root "/w", base "src" gives "/w/src/.gitignore" and base "" gives "/w/.gitignore",
  // without a doubled slash.
  std::string path = root + "/" + (base.empty() ? std::string() : base + "/") + kGitIgnoreFileName;
  auto text = read_whole_file(path, kConfigSizeLimit);
  if (text) {
    rules.add_gitignore(*text, base);
    return {};
  }
  // A directory that happens to be called .gitignore holds no rules and is treated like a missing
  // file; other failures are reported.
  if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::is_a_directory) return {};
  return std::unexpected(
      ClientError::local_file(fmt::format("cannot read {}: {}", visible(path), text.error().message())));
}

PlannedEntry planned_entry(const WalkEntry& entry) {
  // Starts as `other` with size 0 and no target, which is what a kind without a case below keeps.
  PlannedEntry planned{PlannedEntry::Kind::other, entry.member_name, 0, {}};
  switch (entry.kind) {
    case WalkEntry::Kind::directory: planned.kind = PlannedEntry::Kind::directory; break;
    case WalkEntry::Kind::file:
      planned.kind = PlannedEntry::Kind::file;
      planned.size = static_cast<std::uint64_t>(entry.status.st_size);
      break;
    case WalkEntry::Kind::symlink:
    // A link that would close a cycle is listed as an ordinary symbolic link, with its stored
    // target.
    case WalkEntry::Kind::cycle_link:
      planned.kind = PlannedEntry::Kind::symlink;
      planned.link_target = entry.link_target;
      break;
    case WalkEntry::Kind::hard_link:
      planned.kind = PlannedEntry::Kind::hard_link;
      planned.link_target = entry.link_target;
      break;
    default: break;
  }
  return planned;
}

// HEAD's files at the directory, from `git ls-tree -r -l` (mode, type, object, size, a tab, the path).
std::expected<std::vector<PlannedEntry>, ClientError> list_git_tree(const std::string& directory) {
  // -z ends each record with a NUL and leaves paths unquoted, so names with newlines, tabs or
  // quotes arrive unchanged; -r lists what is inside directories instead of the directories.
  auto listing = run_git(directory, {"ls-tree", "-r", "-l", "-z", "HEAD"});
  if (!listing) return std::unexpected(ClientError::local_file("cannot list the committed tree: " + listing.error()));
  std::vector<PlannedEntry> entries;
  std::string_view text = *listing;
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    std::string_view line = text.substr(0, end);
    // The first tab ends the fields. Later tabs belong to the path, which is taken whole from tab
    // + 1.
    std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      std::string_view fields = line.substr(0, tab);
      // 120000 is git's mode for a symbolic link; other modes, executable or not, are listed as
      // files.
      PlannedEntry entry{fields.starts_with("120000") ? PlannedEntry::Kind::symlink : PlannedEntry::Kind::file,
                         std::string(line.substr(tab + 1)), 0, {}};
      // Git pads the size with spaces on the left, so the last space stands right before it:
      // "100644 blob <id>      42" yields "42".
      std::size_t size_at = fields.find_last_of(' ');
      if (entry.kind == PlannedEntry::Kind::file && size_at != std::string_view::npos) {
        std::string_view size = fields.substr(size_at + 1);
        while (!size.empty() && size.front() == ' ') size.remove_prefix(1);
        // Works on a pointer range because the view is not NUL-terminated. Text that is no number,
        // such as the "-" git prints for a submodule, leaves the size at 0.
        std::from_chars(size.data(), size.data() + size.size(), entry.size);
      }
      entries.push_back(std::move(entry));
    }
    // A last record without its NUL has been handled by now; end + 1 would wrap to 0 and the loop
    // would not finish.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

std::expected<PelkConfig, ClientError> parse_config(const std::string& text, const std::string& where) {
  auto config = parse_pelk_config(text);
  if (!config) {
    return std::unexpected(ClientError::local_file(fmt::format("{} is not a valid Pelk.toml: {}", where, config.error())));
  }
  return std::move(*config);
}

}  // namespace

std::expected<PushPlan, ClientError> plan_directory_push(const PushOptions& options) {
  PushPlan plan;
  const std::string config_path = options.directory + "/" + kConfigFileName;
  struct stat status {};
  if (::stat(config_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(ClientError::local_file(
        fmt::format("{} has no Pelk.toml at its top: the server takes only a tree with one", options.directory)));
  }
  auto text = read_whole_file(config_path, kConfigSizeLimit);
  if (!text) {
    return std::unexpected(ClientError::local_file(fmt::format("cannot read {}: {}", config_path, text.error().message())));
  }
  auto config = parse_config(*text, config_path);
  if (!config) return std::unexpected(config.error());
  plan.config = std::move(*config);

  const std::string ignore_path = options.directory + "/" + kIgnoreFileName;
  if (auto ignore_text = read_whole_file(ignore_path, kConfigSizeLimit)) {
    // Rules go in as .pelkignore, then --exclude, then the top .gitignore; nested .gitignore files
    // follow during the walk.
    plan.rules.add_lines(*ignore_text);
  } else if (ignore_text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        ClientError::local_file(fmt::format("cannot read {}: {}", ignore_path, ignore_text.error().message())));
  }
  for (const auto& pattern : options.excludes) plan.rules.add_rule(pattern);
  if (auto loaded = load_gitignore(options.directory, "", plan.rules); !loaded) return std::unexpected(loaded.error());
  if (plan.rules.excludes(kConfigFileName, false)) {
    return std::unexpected(ClientError::local_file("Pelk.toml is excluded (by .pelkignore or --exclude), but the "
                                                   "server takes only a tree with one"));
  }

  // Made before the walk, which takes its policy, and kept in the plan for use after this function
  // returns.
  auto guard = LinkGuard::for_tree(options.directory, options.follow_links);
  if (!guard) return std::unexpected(guard.error());
  plan.links = std::move(*guard);

  // The walk the pack will make, ahead of it: a tree that cannot be packed fails here, before the
  // upload starts, and the total of file bytes gives the progress meter its end.
  std::string last_member;
  auto count = [&](const WalkEntry& entry) {
    last_member = entry.member_name;
    if (entry.kind == WalkEntry::Kind::file) plan.data_bytes += static_cast<std::uint64_t>(entry.status.st_size);
    // Kept for a dry run alone, so a real push does not hold a record of every file in a large
    // tree.
    if (options.dry_run) plan.entries.push_back(planned_entry(entry));
    return std::error_code{};
  };
  // A directory that stays in brings its own .gitignore for what is below it.
  std::optional<ClientError> gitignore_error;
  // Besides answering, this adds rules as the walk goes on. It relies on being asked about a
  // directory before the entries below it; an excluded directory's .gitignore is not read.
  auto exclude = [&](std::string_view member, bool is_directory) {
    if (plan.rules.excludes(member, is_directory)) return true;
    if (is_directory && !gitignore_error) {
      if (auto loaded = load_gitignore(options.directory, std::string(member), plan.rules); !loaded) {
        // The callback can answer just true or false, so the first error is parked here and
        // returned after the walk; once it is set, no more .gitignore files are loaded.
        gitignore_error = loaded.error();
      }
    }
    return false;
  };
  if (auto error = walk_tree(options.directory, walk_limits(ArchiveLimits{}), count,
                             nullptr, exclude, plan.links->planning_policy())) {
    return std::unexpected(ClientError::local_file(fmt::format("cannot pack {}: {} (the walk stopped after {})",
                                                               options.directory, error.message(),
                                                               visible(last_member))));
  }
  if (gitignore_error) return std::unexpected(*gitignore_error);
  // An entry is sent unless it or a directory above it is excluded: what the walk did, asked again
  // for the few entries that links lead to rather than remembered for every entry.
  auto is_sent = [&](const std::string& member) {
    for (std::size_t slash = member.find('/'); slash != std::string::npos; slash = member.find('/', slash + 1)) {
      if (plan.rules.excludes(std::string_view(member).substr(0, slash), true)) return false;
    }
    struct stat status {};
    // An entry that cannot be examined counts as not being a directory when the rules are asked.
    bool is_directory = ::stat((options.directory + "/" + member).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    return !plan.rules.excludes(member, is_directory);
  };
  if (auto safe = plan.links->verdict(options.directory, is_sent); !safe) return std::unexpected(safe.error());
  return plan;
}

std::expected<PushPlan, ClientError> plan_git_push(const PushOptions& options) {
  if (!options.excludes.empty() || options.follow_links) {
    return std::unexpected(ClientError::usage(fmt::format(
        "{} does not apply with --git: the committed tree is sent as it is (git's export-ignore attribute "
        "leaves files out)",
        options.excludes.empty() ? "--follow-links" : "--exclude")));
  }
  if (auto checked = check_git_tree(options.directory); !checked) return std::unexpected(checked.error());
  auto text = run_git(options.directory, {"cat-file", "-p", "HEAD:./Pelk.toml"});
  if (!text) return std::unexpected(ClientError::local_file("cannot read the committed Pelk.toml: " + text.error()));
  auto config = parse_config(*text, "the committed Pelk.toml");
  if (!config) return std::unexpected(config.error());
  PushPlan plan;
  plan.config = std::move(*config);
  // The trailing "." keeps the answer to this directory. If git status fails the list stays empty
  // and the push goes on, since it serves a warning and not a check.
  if (auto status = run_git(options.directory, {"status", "--porcelain", "--", "."})) {
    std::string_view text = *status;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      if (end != 0) plan.uncommitted.emplace_back(text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  if (options.dry_run) {
    auto listed = list_git_tree(options.directory);
    if (!listed) return std::unexpected(listed.error());
    plan.entries = std::move(*listed);
    // Links were listed with size 0, so this is the total of the files. Without dry_run it stays
    // 0, meaning unknown.
    for (const auto& entry : plan.entries) plan.data_bytes += entry.size;
  }
  return plan;
}

}  // namespace pelk::client
