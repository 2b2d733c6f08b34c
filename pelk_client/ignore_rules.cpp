#include "pelk_client/ignore_rules.h"

namespace pelk::client {

IgnoreRules::IgnoreRules() {
  // Not directories only: a submodule's or linked work tree's ".git" is a file.
  for (const char* name : {".git", ".hg", ".svn", ".bzr", "_darcs", "CVS", ".jj"}) add_to(version_control_, name);
}

void IgnoreRules::add_lines_to(Layer& layer, std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add_to(layer, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void IgnoreRules::add_to(Layer& layer, std::string_view line) {
  // Trailing spaces go, unless the last one is escaped.
  while (!line.empty() && line.back() == ' ' && !line.ends_with("\\ ")) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  bool negated = false;
  bool directory_only = false;
  if (line.front() == '!') {
    negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/') && !line.ends_with("\\/")) {
    directory_only = true;
    while (line.ends_with('/')) line.remove_suffix(1);
  }
  bool anchored = line.starts_with('/') || line.find('/') != std::string_view::npos;
  while (line.starts_with('/')) line.remove_prefix(1);
  if (line.empty()) return;
  layer.push_back({GlobPattern(anchored ? std::string(line) : "**/" + std::string(line)), negated, directory_only});
}

void IgnoreRules::add_lines(std::string_view text) { add_lines_to(own_, text); }

void IgnoreRules::add_rule(std::string_view line) { add_to(own_, line); }

void IgnoreRules::add_gitignore(std::string_view text, std::string_view base) {
  add_lines_to(gitignores_[std::string(base)], text);
}

IgnoreRules::Decision IgnoreRules::decide(const Layer& layer, std::string_view path, bool is_directory) {
  Decision decision = Decision::none;
  for (const Rule& rule : layer) {
    if (rule.directory_only && !is_directory) continue;
    if (rule.pattern.matches(path)) decision = rule.negated ? Decision::included : Decision::excluded;
  }
  return decision;
}

bool IgnoreRules::excludes(std::string_view path, bool is_directory) const {
  if (Decision own = decide(own_, path, is_directory); own != Decision::none) return own == Decision::excluded;
  // The .gitignore files of the entry's ancestors, the deepest last so that it wins.
  Decision git = Decision::none;
  if (!gitignores_.empty()) {
    for (std::size_t slash = 0;; ++slash) {
      std::string_view base = path.substr(0, slash == 0 ? 0 : slash - 1);
      std::string_view below = slash == 0 ? path : path.substr(slash);
      if (auto found = gitignores_.find(base); found != gitignores_.end()) {
        if (Decision d = decide(found->second, below, is_directory); d != Decision::none) git = d;
      }
      slash = path.find('/', slash);
      if (slash == std::string_view::npos) break;
    }
  }
  if (git != Decision::none) return git == Decision::excluded;
  return decide(version_control_, path, is_directory) == Decision::excluded;
}

}  // namespace pelk::client
