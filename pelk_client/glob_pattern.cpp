#include "pelk_client/glob_pattern.h"

namespace pelk::client {

GlobPattern::GlobPattern(std::string_view pattern) {
  for (std::size_t at = 0; at < pattern.size();) {
    char c = pattern[at];
    if (c == '*') {
      std::size_t stars = pattern.find_first_not_of('*', at);
      if (stars == std::string_view::npos) stars = pattern.size();
      if (stars - at == 1) {
        tokens_.push_back({Op::star});
      } else if (stars < pattern.size() && pattern[stars] == '/') {
        tokens_.push_back({Op::any_dirs_start});
        tokens_.push_back({Op::any_dirs_loop});
        ++stars;  // the "/" is part of it
      } else {
        tokens_.push_back({Op::double_star});
      }
      at = stars;
      continue;
    }
    if (c == '?') {
      tokens_.push_back({Op::any_one});
    } else if (c == '\\' && at + 1 < pattern.size()) {
      tokens_.push_back({Op::literal, pattern[++at]});
    } else {
      tokens_.push_back({Op::literal, c});
    }
    ++at;
  }
}

void GlobPattern::close_over_empty(std::vector<char>& active) const {
  // Every way that reads nothing leads forward, so one pass in order reaches all.
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (!active[i]) continue;
    switch (tokens_[i].op) {
      case Op::star:
      case Op::double_star: active[i + 1] = 1; break;
      case Op::any_dirs_start:
        active[i + 1] = 1;
        active[i + 2] = 1;
        break;
      default: break;
    }
  }
}

bool GlobPattern::matches(std::string_view path) const {
  std::vector<char> active(tokens_.size() + 1, 0);
  std::vector<char> next(tokens_.size() + 1, 0);
  active[0] = 1;
  close_over_empty(active);
  for (char c : path) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (!active[i]) continue;
      const Token& token = tokens_[i];
      switch (token.op) {
        case Op::literal:
          if (c == token.character) next[i + 1] = 1;
          break;
        case Op::any_one:
          if (c != '/') next[i + 1] = 1;
          break;
        case Op::star:
          if (c != '/') next[i] = 1;
          break;
        case Op::double_star: next[i] = 1; break;
        case Op::any_dirs_start: break;  // reads nothing itself
        case Op::any_dirs_loop:
          next[i] = 1;
          if (c == '/') next[i + 1] = 1;
          break;
      }
    }
    for (char marked : next) any = any || marked;
    if (!any) return false;
    active.swap(next);
    close_over_empty(active);
  }
  return active[tokens_.size()] != 0;
}

bool glob_matches(std::string_view pattern, std::string_view path) { return GlobPattern(pattern).matches(path); }

}  // namespace pelk::client
