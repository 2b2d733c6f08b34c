/*
 * Tells whether a package fails to load merely because it was never pushed or never built, and
 * answers with a page saying so. A handler first asks for the state by name, then passes the
 * result to the page builder. Nothing is cached here: each query looks at the disk again.
 */
#include "pages/package_state.h"

#include "package/data_layout.h"
#include "package/snapshot_location.h"
#include "pages/page_render.h"
#include "pages/text_quote.h"
#include "web/templates.h"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pelk {
namespace {

// A failure such as EACCES returns false, so an unreadable file isn't reported as absent.
bool is_missing(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

// None covers both a complete package and a failure of another kind, so it doesn't promise that
// loading will succeed.
std::optional<UnfinishedState> unfinished_state(std::string_view name) {
  if (!is_valid_package_name(name)) return std::nullopt;
  // The current snapshot as readers find it: during a push that swaps in two steps `repo` is
  // missing for a moment while the parked tree is still current.
  auto tree = open_current_snapshot(name, O_RDONLY);
  if (!tree) return tree.error() == ENOENT || tree.error() == ENOTDIR ? std::optional(UnfinishedState::no_snapshot)
                                                                     : std::nullopt;
  struct stat status {};
  // Looking up through the open directory keeps the check on the tree just opened, even if a push
  // replaces it meanwhile.
  if (::fstatat(tree->get(), kConfigFileName.data(), &status, 0) != 0) {
    return errno == ENOENT ? std::optional(UnfinishedState::no_snapshot) : std::nullopt;
  }
  // Tested last, so a package lacking both files reports no_snapshot.
  if (is_missing(meta_path(name))) return UnfinishedState::no_metadata;
  return std::nullopt;
}

web::Response package_state_page(const web::RequestContext& context, std::string_view name, UnfinishedState state) {
  if (context.templates == nullptr) return failed_page();
  const std::vector<std::string> names = context.templates->names();
  if (!std::binary_search(names.begin(), names.end(), std::string_view("package_state"))) return failed_page();
  boost::json::object page;
  page["package_name"] = name;
  page["package_href"] = "/packages/" + encode_url_path(name);
  page["state"] = state == UnfinishedState::no_snapshot ? "no_snapshot" : "no_metadata";
  // Exactly one flag is true, agreeing with the string in "state".
  page["no_snapshot"] = state == UnfinishedState::no_snapshot;
  page["no_metadata"] = state == UnfinishedState::no_metadata;
  page["push_command"] = "pelk push --name " + shell_word(name) + " .";
  return render_page(context, "package_state", page);
}

web::Response failed_page(unsigned status) { return web::Response::document(static_cast<web::http::status>(status)); }

}  // namespace pelk
