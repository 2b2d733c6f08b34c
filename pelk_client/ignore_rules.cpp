#include "pelk_client/ignore_rules.h"

namespace pelk::client {

bool glob_matches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    if (pattern.starts_with("**")) {
      std::size_t stars = pattern.find_first_not_of('*');
      std::string_view rest = stars == std::string_view::npos ? std::string_view() : pattern.substr(stars);
      if (rest.empty()) return true;
      if (rest.front() == '/') {
        // "**/" stands for no directory at all, or any number of whole ones.
        rest.remove_prefix(1);
        if (glob_matches(rest, path)) return true;
        for (std::size_t at = 0; at < path.size(); ++at) {
          if (path[at] == '/' && glob_matches(rest, path.substr(at + 1))) return true;
        }
        return false;
      }
      for (std::size_t at = 0; at <= path.size(); ++at) {
        if (glob_matches(rest, path.substr(at))) return true;
      }
      return false;
    }
    if (pattern.front() == '*') {
      std::string_view rest = pattern.substr(1);
      for (std::size_t at = 0; at <= path.size(); ++at) {
        if (glob_matches(rest, path.substr(at))) return true;
        if (at < path.size() && path[at] == '/') break;
      }
      return false;
    }
    if (path.empty()) return false;
    if (pattern.front() == '?') {
      if (path.front() == '/') return false;
    } else {
      if (pattern.front() == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
      if (pattern.front() != path.front()) return false;
    }
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  return path.empty();
}

void IgnoreRules::add_lines(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add_rule(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void IgnoreRules::add_rule(std::string_view line) {
  // Trailing spaces go, unless the last one is escaped.
  while (!line.empty() && line.back() == ' ' && !line.ends_with("\\ ")) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  Rule rule;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/') && !line.ends_with("\\/")) {
    rule.directory_only = true;
    while (line.ends_with('/')) line.remove_suffix(1);
  }
  bool anchored = line.starts_with('/') || line.find('/') != std::string_view::npos;
  while (line.starts_with('/')) line.remove_prefix(1);
  if (line.empty()) return;
  rule.pattern = anchored ? std::string(line) : "**/" + std::string(line);
  rules_.push_back(std::move(rule));
}

bool IgnoreRules::excludes(std::string_view path, bool is_directory) const {
  bool excluded = false;
  for (const Rule& rule : rules_) {
    if (rule.directory_only && !is_directory) continue;
    if (glob_matches(rule.pattern, path)) excluded = !rule.negated;
  }
  return excluded;
}

}  // namespace pelk::client
