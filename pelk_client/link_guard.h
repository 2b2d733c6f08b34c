#pragma once
// What a push does with the symbolic links of the tree it sends. A link whose target stays inside
// the tree goes as a link (with --follow-links, as what it leads to); a link that leads outside
// the tree, or nowhere, is never followed: the walk before the upload collects every such link,
// and the push stops naming each with where it leads, before a byte is sent.

#include "archive/tree_walk.h"
#include "pelk_client/client_error.h"

#include <expected>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

namespace pelk::client {

class LinkGuard {
 public:
  // For the tree at `root` (resolved once, so that "inside" means below its real path).
  // local_file when `root` cannot be resolved.
  [[nodiscard]] static std::expected<LinkGuard, ClientError> for_tree(const std::string& root, bool follow_in_tree);

  // The policy of the walk before the upload: records the links that lead out or nowhere (and
  // goes on, to name them all) and the in-tree links with the entries they lead to.
  LinkPolicy planning_policy();
  // True when the entry `member_name` (an existing path below the top) is sent.
  using SentTest = std::function<bool(const std::string& member_name)>;
  // After the planning walk: local_file naming each link that leads out of the tree, nowhere, or
  // to an entry that `is_sent` says stays out of the push; nothing when all links are safe to send.
  [[nodiscard]] std::expected<void, ClientError> verdict(const std::string& directory, const SentTest& is_sent) const;

  // The policy of the pack itself: the same decisions, but a link that is no longer safe (the
  // tree changed since it was planned) ends the pack with unsafe_member.
  LinkPolicy packing_policy() const;

 private:
  LinkGuard(std::string root_real, bool follow) : root_real_(std::move(root_real)), follow_(follow) {}

  struct Classified {
    enum class Where { inside, outside, nowhere } where;
    std::string resolved;  // inside: the member it leads to ("./" for the top); outside: the real path
    std::string problem;   // nowhere: why it cannot be resolved
    LinkDecision decision;
  };
  Classified classify(const WalkEntry& link) const;

  struct InTreeLink {
    std::string member_name;
    std::string text;
    std::string leads_to;
  };

  std::string root_real_;
  bool follow_ = false;
  std::vector<std::string> problems_;  // "LINK -> TEXT (why)", in walk order
  std::vector<InTreeLink> kept_links_;
};

// The text of a link from the member `link_member` to the member `target_member` ("./" for the
// top), relative and without leaving the tree: "../b/c", ".".
std::string relative_link_text(std::string_view link_member, std::string_view target_member);

}  // namespace pelk::client
