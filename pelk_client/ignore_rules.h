#pragma once
// Which entries of a pushed directory stay out of the archive: the rules of its `.pelkignore`
// file, then those of --exclude, in a common subset of the gitignore syntax. The last rule that
// matches an entry decides; an excluded directory is not entered, so nothing below it can be
// brought back.
//
// The subset: blank lines and lines starting with "#" are skipped; trailing spaces are dropped;
// "!" in front re-includes; "\" makes the next character literal ("\#", "\!", "\*"); a trailing
// "/" matches directories only; a leading "/", or a "/" inside the pattern, anchors it to the top
// of the directory, otherwise it matches an entry's name at any depth; "*" matches any run of
// characters but "/", "?" one character but "/", "**" any run including "/" ("**/x", "x/**",
// "a/**/b"). Character classes ("[abc]") are not supported: "[" is an ordinary character.

#include <string>
#include <string_view>
#include <vector>

namespace pelk::client {

class IgnoreRules {
 public:
  // Adds the rules of a .pelkignore text, one per line.
  void add_lines(std::string_view text);
  // Adds one rule (an --exclude pattern).
  void add_rule(std::string_view line);

  // True when the entry at `path` (relative to the top, "/" between components, no leading "./")
  // is left out. Only the entry itself is checked: callers test parents first, as a walk does.
  bool excludes(std::string_view path, bool is_directory) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string pattern;  // anchored patterns as given, others behind "**/"
    bool negated = false;
    bool directory_only = false;
  };
  std::vector<Rule> rules_;
};

// Matches `path` against a glob of the syntax above (the whole path, "/" only by "**").
bool glob_matches(std::string_view pattern, std::string_view path);

}  // namespace pelk::client
