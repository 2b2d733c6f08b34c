#include "pelk_client/link_guard.h"

#include "archive/archive_error.h"
#include "archive/member_path.h"
#include "pelk_client/visible_text.h"
#include "pelk_common/files.h"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>

namespace pelk::client {

std::expected<LinkGuard, ClientError> LinkGuard::for_tree(const std::string& root, bool follow_in_tree) {
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    return std::unexpected(ClientError::local_file(fmt::format("cannot open {}: {}", root, errno_code().message())));
  }
  return LinkGuard(resolved, follow_in_tree);
}

LinkGuard::Classified LinkGuard::classify(const WalkEntry& link) const {
  Classified result{};
  char resolved[PATH_MAX];
  if (::realpath(link.path.c_str(), resolved) == nullptr) {
    result.where = Classified::Where::nowhere;
    result.problem = errno_code().message();
    return result;
  }
  std::string_view real = resolved;
  if (real == root_real_) {
    result.resolved = "./";
  } else if (real.size() > root_real_.size() && real.starts_with(root_real_) && real[root_real_.size()] == '/') {
    result.resolved = std::string(real.substr(root_real_.size() + 1));
  } else {
    result.where = Classified::Where::outside;
    result.resolved = std::string(real);
    return result;
  }
  result.where = Classified::Where::inside;
  if (follow_) {
    result.decision.follow = true;
  } else if (link_target_stays_inside(link.member_name, link.link_target)) {
    result.decision.stored_target = link.link_target;  // as the user wrote it
  } else {
    // An absolute link, or one that climbs out and back in: the server keeps only links that
    // stay inside as text, so it goes as the relative way to the same entry.
    result.decision.stored_target = relative_link_text(link.member_name, result.resolved);
  }
  return result;
}

LinkPolicy LinkGuard::planning_policy() {
  return [this](const WalkEntry& link) -> std::expected<LinkDecision, std::error_code> {
    Classified classified = classify(link);
    std::string named = fmt::format("{} -> {}", visible(link.member_name), visible(link.link_target));
    switch (classified.where) {
      case Classified::Where::outside:
        problems_.push_back(fmt::format("{} (outside the tree: {})", named, visible(classified.resolved)));
        return LinkDecision{false, link.link_target};
      case Classified::Where::nowhere:
        problems_.push_back(fmt::format("{} (leads nowhere: {})", named, classified.problem));
        return LinkDecision{false, link.link_target};
      case Classified::Where::inside:
        if (!classified.decision.follow) {
          kept_links_.push_back({link.member_name, link.link_target, classified.resolved});
        }
        break;
    }
    return classified.decision;
  };
}

std::expected<void, ClientError> LinkGuard::verdict(const std::string& directory, const SentTest& is_sent) const {
  std::vector<std::string> problems = problems_;
  for (const auto& link : kept_links_) {
    if (link.leads_to == "./" || is_sent(link.leads_to)) continue;
    problems.push_back(fmt::format("{} -> {} (leads to {}, which is excluded from the push)",
                                   visible(link.member_name), visible(link.text), visible(link.leads_to)));
  }
  if (problems.empty()) return {};
  constexpr std::size_t kShown = 20;
  std::string list;
  for (std::size_t i = 0; i < problems.size() && i < kShown; ++i) list += "\n  " + problems[i];
  if (problems.size() > kShown) list += fmt::format("\n  ... and {} more", problems.size() - kShown);
  return std::unexpected(ClientError::local_file(fmt::format(
      "not pushing {}: {} out of the tree, nowhere, or to an entry that is not sent (links are never "
      "followed out of the tree, and such a link would not arrive as it is here); remove or replace {}:{}",
      visible(directory), problems.size() == 1 ? "a link leads" : fmt::format("{} links lead", problems.size()),
      problems.size() == 1 ? "it" : "them", list)));
}

LinkPolicy LinkGuard::packing_policy() const {
  return [this](const WalkEntry& link) -> std::expected<LinkDecision, std::error_code> {
    Classified classified = classify(link);
    if (classified.where != Classified::Where::inside) {
      return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    }
    return classified.decision;
  };
}

std::string relative_link_text(std::string_view link_member, std::string_view target_member) {
  std::vector<std::string> from = split_components(link_member);
  from.pop_back();  // the link's own directory
  std::vector<std::string> to;
  if (target_member != "./") to = split_components(target_member);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string text;
  for (std::size_t i = common; i < from.size(); ++i) text += "../";
  for (std::size_t i = common; i < to.size(); ++i) text += to[i] + "/";
  if (text.empty()) return ".";
  text.pop_back();
  return text;
}

}  // namespace pelk::client
