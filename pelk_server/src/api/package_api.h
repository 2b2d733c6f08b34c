#pragma once
// The client API routes under "/api" that answer without archives: repository creation, the
// package list, the package metadata document and the fixed artifact download. Each is a plain function of the
// request context; none throws, and every storage failure has already been logged when it returns.

#include "access/access_policy.h"
#include "web/http_types.h"

#include <expected>
#include <string>
#include <string_view>

namespace pelk {

// Why a create_repo body was refused before its name was looked at.
struct BodyRefusal {
  web::http::status status_code;  // 400 unreadable, 422 wrong shape
  std::string reason;
};

// The name of a create_repo body: {"name": "..."} (other members ignored) or ["..."], the name
// written without escapes. The view points into `body`.
[[nodiscard]] std::expected<std::string_view, BodyRefusal> read_new_repo(std::string_view body);

// POST /pkg with a JSON body naming the package ({"name": "..."} or ["..."]). Creates the empty
// package directory DATA/repos/NAME. Unreadable JSON forwards 400, JSON of the wrong shape 422
// (both end in the default error document); every refusal after that is status 200 with a
// plain-text message (a name that check_new_package_name refuses gets its reason); success is 200
// with an empty body.
web::Outcome create_repo(web::RequestContext& context);
// The same behind access control: when `access` is on, a name that the request's token may not
// write is answered 403 (the token itself was checked before the body was read).
web::Outcome create_repo_guarded(web::RequestContext& context, const AccessPolicy& access);

// GET /pkg?<q>: the package list as a compact JSON array, with the search and the name order of
// the list page (best fits of `q` first, then by directory name ignoring letter case): [{"name": directory name, "config_name", "description", "latest_build_status",
// "latest_build_date"}, ...]; what Pelk.toml or Package.toml leaves out (or a Package.toml that
// cannot be read) is null. 500 with an empty body when the list page would fail.
web::Outcome list_packages(web::RequestContext& context);

// GET /pkg/<name>: the compact JSON array [PackageMeta, PelkConfig], or 404 with
// "repo with name NAME does not exist" when the package cannot be loaded; the answer is kept
// while the package's files hold still (package_document.h).
web::Outcome get_pkg(web::RequestContext& context);

// GET /pkg/<name>/artifact: always "Download artifact" as plain text; reads nothing.
web::Outcome download_artifact(web::RequestContext& context);

}  // namespace pelk
