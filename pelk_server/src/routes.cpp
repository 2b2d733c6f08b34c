#include "routes.h"

#include "access/access_gates.h"
#include "api/package_api.h"
#include "api/operations.h"
#include "pages/package_pages.h"
#include "pages/version_diff_page.h"
#include "pages/version_pages.h"
#include "api/snapshot_api.h"
#include "api/version_api.h"
#include "web/static_files.h"

namespace pelk {
namespace {

using web::http::verb;

web::Route route(std::string name, verb method, std::string base, std::string pattern, web::Handler handler) {
  web::Route made;
  made.name = std::move(name);
  made.method = method;
  made.base = std::move(base);
  made.pattern = std::move(pattern);
  made.handler = std::move(handler);
  return made;
}

// Routes that answer from the request alone, or from one package's load (two small files and one
// listing, read from the page cache in tens of microseconds), run on the network threads: the
// hand-off to the blocking pool and back would cost more than the work. Whole-archive and
// whole-store work stays on the pool.
web::Route inline_route(web::Route made) {
  made.blocking = false;
  return made;
}

}  // namespace

RouteSettings RouteSettings::from(const web::Settings& settings) {
  RouteSettings result;
  auto limit = [&](std::string_view key, std::uint64_t fallback) {
    auto found = settings.limits.find(key);
    return found == settings.limits.end() ? fallback : found->second;
  };
  ArchiveLimits& archive = result.snapshots.limits;
  archive.max_total_bytes = limit("archive-size", archive.max_total_bytes);
  archive.max_members = limit("archive-members", archive.max_members);
  archive.max_path_length = limit("archive-path", archive.max_path_length);
  archive.max_ratio = limit("archive-ratio", archive.max_ratio);
  result.config_size_limit = limit("config", result.config_size_limit);
  result.snapshots.lock_timeout = std::chrono::seconds(settings.lock_timeout);
  result.snapshots.pull_cache = settings.pull_cache;
  result.snapshots.pull_cache_size = settings.pull_cache_size;
  result.snapshots.atomic_exchange = settings.atomic_exchange;
  result.snapshots.history.keep = static_cast<unsigned>(settings.history_keep);
  if (settings.history_max_age) result.snapshots.history.max_age = std::chrono::seconds(*settings.history_max_age);
  result.access = std::make_shared<AccessPolicy>(settings.auth);
  result.metrics = settings.metrics;
  result.file_pages.file_view_limit = limit("file-view", result.file_pages.file_view_limit);
  result.file_pages.compress = settings.compress;
  return result;
}

web::Router build_routes(const RouteSettings& settings) {
  web::Router router;
  const std::shared_ptr<const AccessPolicy>& access = settings.access;
  // Reading needs a token only with `auth.read`; every route gets the gate then.
  auto readable = [&](web::Route made) {
    if (access->read_protected()) made.access = token_gate(access);
    return made;
  };

  router.add(readable(inline_route(route("home", verb::get, "/", "/", redirect_to_packages))));
  router.add(readable(route("search_packages", verb::get, "/packages", "/?<q>", search_packages)));
  // Off the network threads: the first view of a snapshot version walks its tree and renders its
  // README (package_overview.h).
  web::Route package_main =
      route("package_main", verb::get, "/packages", "/<name>", make_package_page(settings.file_pages.compress));
  package_main.quick = make_kept_package_page(settings.file_pages.compress);
  router.add(readable(std::move(package_main)));
  router.add(readable(inline_route(route("repo_file", verb::get, "/packages", "/<name>/~repo/<path..>", repo_file))));
  router.add(
      readable(inline_route(route("search_repo_files", verb::get, "/packages", "/<name>/~repo?<q>", search_repo_files))));
  // The file browser: hidden names are files like any other (the tree is read beneath its top);
  // a refused path (an encoded slash, NUL) is simply not found.
  for (web::Route browser : {route("browse_files", verb::get, "/packages", "/<name>/files/<path..>",
                                   make_file_browser(settings.file_pages)),
                             route("raw_file", verb::get, "/packages", "/<name>/raw/<path..>", raw_file),
                             // The same at a stored version.
                             route("browse_version_files", verb::get, "/packages", "/<name>/versions/<id>/files/<path..>",
                                   make_file_browser(settings.file_pages)),
                             route("raw_version_file", verb::get, "/packages", "/<name>/versions/<id>/raw/<path..>",
                                   raw_file)}) {
    browser.conversion_failure_status = web::http::status::not_found;
    browser.param_kinds.emplace("path", web::ParamKind::tree_path);
    router.add(readable(std::move(browser)));
  }
  // Stored versions: the list reads a few small files; a comparison two manifests.
  router.add(readable(route("package_versions", verb::get, "/packages", "/<name>/versions?<from>&<to>", package_versions)));
  // The line diff of one file between two versions reads both files whole (bounded like the file view).
  web::Route version_diff = route("version_file_diff", verb::get, "/packages", "/<name>/versions/<id>/diff/<path..>?<from>",
                                  make_version_diff_page(settings.file_pages));
  version_diff.conversion_failure_status = web::http::status::not_found;
  version_diff.param_kinds.emplace("path", web::ParamKind::tree_path);
  router.add(readable(std::move(version_diff)));
  router.add(readable(inline_route(route("list_artifacts", verb::get, "/packages", "/<name>/artifacts", list_artifacts))));
  web::Route detail =
      inline_route(route("artifact_detail", verb::get, "/packages", "/<name>/artifacts/<id>", artifact_detail));
  detail.param_kinds.emplace("id", web::ParamKind::unsigned64);
  router.add(readable(std::move(detail)));

  // Creation learns the name from the body: the gate checks the token, the handler its globs.
  web::Route create = route("create_repo", verb::post, "/api", "/pkg",
                            [access](web::RequestContext& context) { return create_repo_guarded(context, *access); });
  create.body = web::BodyMode::buffered;
  create.body_limit_name = "json";
  if (access->enabled()) create.access = token_gate(access);
  router.add(std::move(create));
  router.add(readable(route("list_packages", verb::get, "/api", "/pkg?<q>", list_packages)));
  router.add(readable(inline_route(route("get_pkg", verb::get, "/api", "/pkg/<name>", get_pkg))));
  web::Route push = route("push_tarball", verb::post, "/api", "/pkg/<name>/push", nullptr);
  set_push_handler(push, settings.snapshots, access);
  push.stream_limit = kPushBodyLimit;
  if (access->enabled()) push.access = write_gate(access, "name");
  router.add(std::move(push));
  router.add(readable(route("pull_tarball", verb::get, "/api", "/pkg/<name>/pull", make_pull_handler(settings.snapshots))));
  // Stored versions. The list and the manifest read a few small files; pulls and restores do
  // whole-tree work on the pool.
  router.add(readable(inline_route(route("list_versions", verb::get, "/api", "/pkg/<name>/versions", list_versions))));
  router.add(readable(inline_route(
      route("version_manifest", verb::get, "/api", "/pkg/<name>/versions/<id>/manifest?<format>", version_manifest))));
  router.add(readable(route("pull_version", verb::get, "/api", "/pkg/<name>/versions/<id>/pull",
                            make_version_pull_handler(settings.snapshots))));
  web::Route restore = route("restore_version", verb::post, "/api", "/pkg/<name>/versions/<id>/restore",
                             make_restore_handler(settings.snapshots, access));
  if (access->enabled()) restore.access = write_gate(access, "name");
  router.add(std::move(restore));
  router.add(readable(inline_route(route("download_artifact", verb::get, "/api", "/pkg/<name>/artifact", download_artifact))));

  // Probes stay open to load balancers whatever `auth.read` says, and out of the request log.
  for (web::Route probe : {route("healthz", verb::get, "", "/healthz", healthz),
                           route("readyz", verb::get, "", "/readyz", readyz)}) {
    probe.quiet = true;
    router.add(inline_route(std::move(probe)));
  }
  if (settings.metrics) router.add(readable(inline_route(route("metrics", verb::get, "", "/metrics", metrics_text))));

  router.add(web::make_static_route("static", "/static", settings.file_pages.compress));
  return router;
}

}  // namespace pelk
