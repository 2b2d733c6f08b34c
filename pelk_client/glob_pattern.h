#pragma once
// The glob of the exclusion rules, compiled once and matched in time proportional to the
// pattern's length times the path's (a set of positions in the pattern moves along the path), so
// that no pattern, however many stars it has, can make a push spin: "*" matches any run of
// characters but "/", "?" one character but "/", "**" any run including "/", "**/" no directory
// or any number of whole ones, and "\" makes the next character literal. "[" is an ordinary
// character.

#include <string>
#include <string_view>
#include <vector>

namespace pelk::client {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  // True when the whole of `path` matches.
  bool matches(std::string_view path) const;

 private:
  enum class Op : unsigned char {
    literal,         // one character, `character`
    any_one,         // "?"
    star,            // "*"
    double_star,     // "**" not followed by "/"
    any_dirs_start,  // "**/": nothing at all, or the loop below
    any_dirs_loop,   // ... any characters, ending with a "/"
  };
  struct Token {
    Op op;
    char character = 0;
  };
  // Marks the positions reachable from those marked without reading a character.
  void close_over_empty(std::vector<char>& active) const;

  std::vector<Token> tokens_;
};

// GlobPattern(pattern).matches(path).
bool glob_matches(std::string_view pattern, std::string_view path);

}  // namespace pelk::client
