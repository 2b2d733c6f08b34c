#include "archive/member_path.h"

#include "archive/archive_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

namespace pelk {

std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

std::optional<std::string> normalize_member_path(std::string_view raw) {
  std::vector<std::string> kept;
  for (auto& part : split_components(raw)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    kept.push_back(std::move(part));
  }
  if (kept.empty()) return std::nullopt;
  return join_components(kept, kept.size());
}

bool link_target_stays_inside(const std::string& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> where = split_components(link_path);
  where.pop_back();  // the link's own directory
  for (auto& part : split_components(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(std::move(part));
    }
  }
  return true;
}

std::expected<std::string, std::error_code> resolve_inside(const std::string& root, std::string_view relative,
                                                          bool follow_last) {
  constexpr int kMaxLinks = 40;
  std::vector<std::string> resolved;
  std::deque<std::string> pending;
  for (auto& part : split_components(relative)) pending.push_back(std::move(part));
  int links_followed = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
      resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(part));
    bool is_last = std::none_of(pending.begin(), pending.end(),
                                [](const std::string& p) { return !p.empty() && p != "."; });
    if (is_last && !follow_last) continue;
    std::string full = root + "/" + join_components(resolved, resolved.size());
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::unexpected(errno_code());
    }
    if (!S_ISLNK(status.st_mode)) continue;
    if (++links_followed > kMaxLinks) return std::unexpected(errno_code(ELOOP));
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = ::readlink(full.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(errno_code());
    target.resize(static_cast<std::size_t>(length));
    if (target.empty() || target.front() == '/') {
      return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    }
    resolved.pop_back();
    auto target_parts = split_components(target);
    pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
  }
  return join_components(resolved, resolved.size());
}

}  // namespace pelk
