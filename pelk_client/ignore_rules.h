#pragma once
// Which entries of a pushed directory stay out of the archive, in three layers, each deciding
// only where the layers above it say nothing: the rules of `.pelkignore` and then of --exclude
// (on top), the `.gitignore` files of the tree (a deeper file over a shallower one), and the
// version-control folders left out by default (.git, .hg, .svn, .bzr, _darcs, CVS, .jj). Within a
// layer the last rule that matches an entry decides; an excluded directory is not entered, so
// nothing below it can be brought back.
//
// The syntax, a common subset of gitignore's: blank lines and lines starting with "#" are skipped;
// trailing spaces are dropped; "!" in front re-includes; "\" makes the next character literal
// ("\#", "\!", "\*"); a trailing "/" matches directories only; a leading "/", or a "/" inside the
// pattern, anchors it to the directory of the file that holds it (the top for .pelkignore and
// --exclude), otherwise it matches an entry's name at any depth below that directory; "*", "?",
// "**" as GlobPattern has them. Character classes ("[abc]") are not supported.

#include "pelk_client/glob_pattern.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::client {

class IgnoreRules {
 public:
  // Starts with the version-control folders left out.
  IgnoreRules();

  // Adds the rules of a .pelkignore text, one per line.
  void add_lines(std::string_view text);
  // Adds one rule (an --exclude pattern).
  void add_rule(std::string_view line);
  // Adds the rules of the .gitignore file in the directory `base` ("" for the top, else a path
  // relative to it without "./" or a trailing "/"): they apply below that directory only.
  void add_gitignore(std::string_view text, std::string_view base);

  // True when the entry at `path` (relative to the top, "/" between components, no leading "./")
  // is left out. Only the entry itself is checked: callers test parents first, as a walk does.
  bool excludes(std::string_view path, bool is_directory) const;

 private:
  struct Rule {
    GlobPattern pattern;  // anchored patterns as given, others behind "**/"
    bool negated = false;
    bool directory_only = false;
  };
  using Layer = std::vector<Rule>;
  enum class Decision { none, excluded, included };

  static void add_to(Layer& layer, std::string_view line);
  static void add_lines_to(Layer& layer, std::string_view text);
  static Decision decide(const Layer& layer, std::string_view path, bool is_directory);

  Layer own_;                                 // .pelkignore, then --exclude
  std::map<std::string, Layer, std::less<>> gitignores_;  // by the directory that holds the file
  Layer version_control_;
};

}  // namespace pelk::client
