// The server's own route table, as build_routes() makes it: which routes a request reaches, in
// which order they are tried and with which parameters, and that each route runs its own handler.
// Any change to a route in routes.cpp (name, method, pattern, body handling, order) fails here.

#include "routes.h"

#include "api/package_api.h"
#include "api/operations.h"
#include "pages/package_pages.h"
#include "pages/version_diff_page.h"
#include "pages/version_pages.h"
#include "api/snapshot_api.h"
#include "api/version_api.h"
#include "support/store_fixture.h"
#include "pelk_common/log.h"
#include "web/static_files.h"
#include "web/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using web::http::verb;

// "name=foo path=src/main.c q=None": what a route bound, for comparing in tables.
std::string describe_params(const web::RouteParams& params) {
  std::string text;
  auto add = [&](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  for (const auto& [name, value] : params.segments) add(name + "=" + value);
  for (const auto& [name, value] : params.numbers) add(name + "=" + std::to_string(value));
  for (const auto& [name, value] : params.query) add(name + "=" + (value ? "Some(" + *value + ")" : "None"));
  return text;
}

// "repo_file name=foo path=src", or for a failed conversion the forward it produces:
// "artifact_detail forwards 422: `id` param is forwarded: invalid digit".
std::string describe_candidate(const web::Candidate& candidate) {
  const std::string& name = candidate.route->name;
  if (!candidate.params) {
    return name + " forwards " + std::to_string(static_cast<unsigned>(candidate.route->conversion_failure_status)) +
           ": " + candidate.conversion_warning;
  }
  std::string params = describe_params(*candidate.params);
  return params.empty() ? name : name + " " + params;
}

// Every candidate in the order the router tries them, joined by " | "; "none" when there is none.
// A HEAD request answered by GET routes is prefixed "as GET: ".
std::string describe_plan(const web::RoutePlan& plan) {
  std::string text = plan.head_as_get ? "as GET: " : "";
  if (plan.candidates.empty()) return text + "none";
  for (std::size_t i = 0; i < plan.candidates.size(); ++i) {
    text += (i == 0 ? "" : " | ") + describe_candidate(plan.candidates[i]);
  }
  return text;
}

// The first candidate whose parameters converted: the first handler that runs.
std::string first_runnable(const web::RoutePlan& plan) {
  for (const auto& candidate : plan.candidates) {
    if (candidate.params) return describe_candidate(candidate);
  }
  return "none";
}

const char* body_mode_name(web::BodyMode mode) {
  switch (mode) {
    case web::BodyMode::none: return "none";
    case web::BodyMode::buffered: return "buffered";
    case web::BodyMode::streamed: return "streamed";
  }
  return "?";
}

// One route as a line: log form, body handling and limits, parameter kinds, thread, rank.
std::string describe_route_fully(const web::Route& route) {
  std::string text = web::describe_route(route);
  text += std::string(" body=") + body_mode_name(route.body);
  if (!route.body_limit_name.empty()) text += " limit=" + route.body_limit_name;
  if (route.stream_limit != 0) text += " stream_limit=" + std::to_string(route.stream_limit);
  if (route.open_upload) text += " opens_upload";
  for (const auto& [name, kind] : route.param_kinds) {
    text += " " + name + (kind == web::ParamKind::unsigned64 ? ":u64" : kind == web::ParamKind::tree_path ? ":tree" : ":text");
  }
  text += route.blocking ? " blocking" : " inline";
  if (route.rank) text += " rank=" + std::to_string(*route.rank);
  if (route.conversion_failure_status != web::http::status::unprocessable_entity) {
    text += " refused=" + std::to_string(static_cast<unsigned>(route.conversion_failure_status));
  }
  return text;
}

web::Response run(const web::Router& router, verb method, std::string_view target, std::string body = {},
                  const web::TemplateStore* templates = nullptr) {
  web::RequestHeader header;
  header.method(method);
  header.target(target);
  web::RoutePlan plan = router.plan(method, target);
  return router.dispatch(plan, header, std::move(body), std::nullopt, templates);
}

class RouteTableTest : public ::testing::Test {
 protected:
  web::Router router_ = build_routes(RouteSettings{});
};

TEST_F(RouteTableTest, EveryRouteInPrecedenceOrder) {
  const std::vector<std::string> expected = {
      "(search_packages) GET /packages/?<q> body=none blocking",
      "(list_packages) GET /api/pkg?<q> body=none blocking",
      "(home) GET / body=none inline",
      "(create_repo) POST /api/pkg body=buffered limit=json blocking",
      "(healthz) GET /healthz body=none inline",
      "(readyz) GET /readyz body=none inline",
      "(metrics) GET /metrics body=none inline",
      "(search_repo_files) GET /packages/<name>/~repo?<q> body=none inline",
      "(package_versions) GET /packages/<name>/versions?<from>&<to> body=none blocking",
      "(version_file_diff) GET /packages/<name>/versions/<id>/diff/<path..>?<from> body=none path:tree blocking refused=404",
      "(version_manifest) GET /api/pkg/<name>/versions/<id>/manifest?<format> body=none inline",
      "(repo_file) GET /packages/<name>/~repo/<path..> body=none inline",
      "(browse_files) GET /packages/<name>/files/<path..> body=none path:tree blocking refused=404",
      "(raw_file) GET /packages/<name>/raw/<path..> body=none path:tree blocking refused=404",
      "(browse_version_files) GET /packages/<name>/versions/<id>/files/<path..> body=none path:tree blocking refused=404",
      "(raw_version_file) GET /packages/<name>/versions/<id>/raw/<path..> body=none path:tree blocking refused=404",
      "(list_artifacts) GET /packages/<name>/artifacts body=none inline",
      "(artifact_detail) GET /packages/<name>/artifacts/<id> body=none id:u64 inline",
      "(get_pkg) GET /api/pkg/<name> body=none inline",
      "(push_tarball) POST /api/pkg/<name>/push body=streamed stream_limit=268435456 opens_upload blocking",
      "(pull_tarball) GET /api/pkg/<name>/pull body=none blocking",
      "(list_versions) GET /api/pkg/<name>/versions body=none inline",
      "(pull_version) GET /api/pkg/<name>/versions/<id>/pull body=none blocking",
      "(restore_version) POST /api/pkg/<name>/versions/<id>/restore body=none blocking",
      "(download_artifact) GET /api/pkg/<name>/artifact body=none inline",
      "(package_main) GET /packages/<name> body=none blocking",
      "(static) GET /static/<path..> body=none inline rank=10 refused=404",
  };
  std::vector<std::string> actual;
  for (const web::Route* route : router_.routes()) {
    EXPECT_TRUE(static_cast<bool>(route->handler)) << route->name;
    actual.push_back(describe_route_fully(*route));
  }
  EXPECT_EQ(actual, expected);
}

// Each (method, target) with every candidate the router will try, in order.
TEST_F(RouteTableTest, RequestsPlanTheirCandidates) {
  struct Case {
    verb method;
    std::string_view target;
    std::string_view plan;
  };
  using enum verb;
  const Case cases[] = {
      // The package list and its search; trailing and doubled slashes do not count.
      {get, "/packages", "search_packages q=None"},
      {get, "/packages/", "search_packages q=None"},
      {get, "//packages//", "search_packages q=None"},
      {get, "/packages?q=term", "search_packages q=Some(term)"},
      {get, "/packages/?q=term", "search_packages q=Some(term)"},
      {get, "/packages?x=1&q=a+b", "search_packages q=Some(a b)"},
      // A package's main page: one decoded segment, '+' kept in paths, invalid UTF-8 replaced.
      {get, "/packages/foo", "package_main name=foo"},
      {get, "/packages//foo/", "package_main name=foo"},
      {get, "/packages/foo?q=x", "package_main name=foo"},
      {get, "/packages/caf%C3%A9%20x+y", "package_main name=café x+y"},
      {get, "/packages/%FF%41", "package_main name=\xEF\xBF\xBD" "A"},
      {get, "/packages/a%2Fb", "package_main name=a/b"},
      {get, "/packages/%2E%2E", "package_main name=.."},
      {get, "/packages/~repo", "package_main name=~repo"},
      {get, "/packages/artifacts", "package_main name=artifacts"},
      // The file search is tried before the file view, which takes an empty path too.
      {get, "/packages/foo/~repo", "search_repo_files name=foo q=None | repo_file name=foo path="},
      {get, "/packages/foo/~repo/", "search_repo_files name=foo q=None | repo_file name=foo path="},
      {get, "/packages/foo/~repo?q=x", "search_repo_files name=foo q=Some(x) | repo_file name=foo path="},
      {get, "/packages/foo/%7Erepo?q=x", "search_repo_files name=foo q=Some(x) | repo_file name=foo path="},
      {get, "/packages/foo/~REPO", "none"},
      // The file view: the rest of the path, cleaned.
      {get, "/packages/foo/~repo/src/main.c", "repo_file name=foo path=src/main.c"},
      {get, "/packages/foo/~repo/src/main.c/", "repo_file name=foo path=src/main.c"},
      {get, "/packages/foo/~repo/src/main.c?q=x", "repo_file name=foo path=src/main.c"},
      {get, "/packages/foo/~repo/a%20b/c+d", "repo_file name=foo path=a b/c+d"},
      {get, "/packages/foo/~repo/a/../../../b", "repo_file name=foo path=b"},
      {get, "/packages/foo/~repo/..", "repo_file name=foo path="},
      {get, "/packages/foo/~repo/%2e%2e/x", "repo_file name=foo path=x"},
      {get, "/packages/foo/~repo/.hidden",
       "repo_file forwards 422: `path` param is forwarded: bad first character '.'"},
      {get, "/packages/foo/~repo/src%2Fmain.c", "repo_file forwards 422: `path` param is forwarded: bad character '/'"},
      {get, "/packages/foo/~repo/src:/main.c",
       "repo_file forwards 422: `path` param is forwarded: bad last character ':'"},
      // Artifacts: the id converts to an unsigned 64-bit number or forwards 422.
      {get, "/packages/foo/artifacts", "list_artifacts name=foo"},
      {get, "/packages/foo/artifacts/", "list_artifacts name=foo"},
      {get, "/packages/foo/artifacts/007", "artifact_detail name=foo id=7"},
      {get, "/packages/foo/artifacts/+7", "artifact_detail name=foo id=7"},
      {get, "/packages/foo/artifacts/%2B7", "artifact_detail name=foo id=7"},
      {get, "/packages/foo/artifacts/18446744073709551615", "artifact_detail name=foo id=18446744073709551615"},
      {get, "/packages/foo/artifacts/abc", "artifact_detail forwards 422: `id` param is forwarded: invalid digit"},
      {get, "/packages/foo/artifacts/18446744073709551616",
       "artifact_detail forwards 422: `id` param is forwarded: number too large"},
      {get, "/packages/foo/artifacts/7/more", "none"},
      {get, "/packages/foo/other", "none"},
      // The API.
      {post, "/api/pkg", "create_repo"},
      {post, "/api/pkg/", "create_repo"},
      {post, "/api/pkg?name=x", "create_repo"},
      {get, "/api/pkg", "list_packages q=None"},
      {get, "/api/pkg/", "list_packages q=None"},
      {get, "/api/pkg?q=a+b", "list_packages q=Some(a b)"},
      {head, "/api/pkg", "as GET: list_packages q=None"},
      {get, "/api/pkg/foo", "get_pkg name=foo"},
      {get, "/api/pkg/foo/", "get_pkg name=foo"},
      {get, "/api/pkg/f%20o%2Fo", "get_pkg name=f o/o"},
      {get, "/api/pkg/%2E%2E", "get_pkg name=.."},
      {post, "/api/pkg/foo/push", "push_tarball name=foo"},
      {post, "/api/pkg/foo/push/", "push_tarball name=foo"},
      {post, "/api/pkg/foo/push?x=1", "push_tarball name=foo"},
      {get, "/api/pkg/foo/pull", "pull_tarball name=foo"},
      {get, "/api/pkg/foo/pull?q=1", "pull_tarball name=foo"},
      {get, "/api/pkg/foo/artifact", "download_artifact name=foo"},
      {get, "/api/pkg/foo/artifacts", "none"},
      {get, "/api/pkg/foo/pull/x", "none"},
      {get, "/api/pkg/pkg/pull", "pull_tarball name=pkg"},
      // Methods that no route takes: no candidate, so never 405.
      {get, "/api/pkg/foo/push", "none"},
      {post, "/api/pkg/foo/pull", "none"},
      {post, "/api/pkg/foo", "none"},
      {put, "/api/pkg/foo", "none"},
      {delete_, "/api/pkg/foo", "none"},
      {patch, "/api/pkg/foo/push", "none"},
      {post, "/packages", "none"},
      {options, "/packages", "none"},
      // HEAD falls back to the GET routes; there is none for a push.
      {head, "/packages", "as GET: search_packages q=None"},
      {head, "/api/pkg/foo", "as GET: get_pkg name=foo"},
      {head, "/static/pelk.css", "as GET: static_files path=pelk.css"},
      {head, "/api/pkg/foo/push", "as GET: none"},
      // Static files come after every other route; their refusals forward 404.
      {get, "/static/pelk.css", "static_files path=pelk.css"},
      {get, "/static/pelk.css?v=2", "static_files path=pelk.css"},
      {get, "/static/css/../pelk.css", "static_files path=pelk.css"},
      {get, "/static/a%20b/c.js", "static_files path=a b/c.js"},
      {get, "/static", "static_files path="},
      {get, "/static/", "static_files path="},
      {get, "/static/.hidden", "static_files forwards 404: `path` param is forwarded: bad first character '.'"},
      {get, "/static/%2e%2e/secret", "static_files path=secret"},
      {post, "/static/pelk.css", "none"},
      // Unknown paths, and targets that do not parse.
      {get, "/", "home"},
      {get, "/packages/foo/files", "browse_files name=foo path="},
      {get, "/packages/foo/files/src/../x.c", "browse_files name=foo path=x.c"},
      {get, "/packages/foo/files/.git/config", "browse_files name=foo path=.git/config"},  // hidden names are files
      {get, "/packages/foo/raw/a%2Fb", "raw_file forwards 404: `path` param is forwarded: bad character '/'"},
      {get, "/nowhere", "none"},
      {get, "/packagesx", "none"},
      {get, "/API/pkg/foo", "none"},
      {get, "/api", "none"},
      {get, "/packages/bad%zz", "none"},
      {get, "packages", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_plan(router_.plan(c.method, c.target)), c.plan)
        << web::method_name(c.method) << " " << c.target;
  }
}

TEST_F(RouteTableTest, RequestsReachTheirRoutes) {
  struct Case {
    verb method;
    std::string_view target;
    std::string_view answer;
  };
  using enum verb;
  const Case cases[] = {
      {get, "/packages", "search_packages q=None"},
      {get, "/packages/", "search_packages q=None"},
      {get, "/packages?q=term", "search_packages q=Some(term)"},
      {get, "/packages/?q=term", "search_packages q=Some(term)"},
      {get, "/packages/foo", "package_main name=foo"},
      {get, "/packages//foo/", "package_main name=foo"},
      {get, "/packages/caf%C3%A9%20x+y", "package_main name=café x+y"},
      {get, "/packages/%FF%41", "package_main name=\xEF\xBF\xBD" "A"},
      {get, "/packages/a%2Fb", "package_main name=a/b"},
      {get, "/packages/foo/~repo", "search_repo_files name=foo q=None"},
      {get, "/packages/foo/~repo/", "search_repo_files name=foo q=None"},
      {get, "/packages/foo/~repo?q=x", "search_repo_files name=foo q=Some(x)"},
      {get, "/packages/foo/~repo/src/main.c", "repo_file name=foo path=src/main.c"},
      {get, "/packages/foo/~repo/src/main.c?q=x", "repo_file name=foo path=src/main.c"},
      {get, "/packages/foo/~repo/a/../../../b", "repo_file name=foo path=b"},
      {get, "/packages/foo/~repo/..", "repo_file name=foo path="},
      {get, "/packages/foo/artifacts", "list_artifacts name=foo"},
      {get, "/packages/foo/artifacts/007", "artifact_detail name=foo id=7"},
      {get, "/packages/foo/artifacts/+7", "artifact_detail name=foo id=7"},
      {get, "/packages/foo/artifacts/18446744073709551615",
       "artifact_detail name=foo id=18446744073709551615"},
      {post, "/api/pkg", "create_repo"},
      {get, "/api/pkg?q=x", "list_packages q=Some(x)"},
      {get, "/api/pkg/foo", "get_pkg name=foo"},
      {post, "/api/pkg/foo/push", "push_tarball name=foo"},
      {get, "/api/pkg/foo/pull", "pull_tarball name=foo"},
      {get, "/api/pkg/foo/artifact", "download_artifact name=foo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_runnable(router_.plan(c.method, c.target)), c.answer) << c.target;
  }
}

TEST_F(RouteTableTest, UnansweredRequestsEndInDocuments) {
  struct Case {
    verb method;
    std::string_view target;
    web::http::status status;
  };
  using enum verb;
  using web::http::status;
  const Case cases[] = {
      {get, "/nowhere", status::not_found},
      {post, "/packages", status::not_found},  // a known path with another method: never 405
      {delete_, "/api/pkg/foo", status::not_found},
      {get, "/packages/foo/artifacts/abc", status::unprocessable_entity},
      {get, "/packages/foo/artifacts/18446744073709551616", status::unprocessable_entity},
      {get, "/packages/foo/artifacts/7/more", status::not_found},
      {get, "/packages/foo/~repo/.hidden", status::unprocessable_entity},
      {get, "/packages/foo/~repo/src:/main.c", status::unprocessable_entity},
      {get, "/static/.hidden", status::not_found},  // the static route forwards 404
      {get, "/static/missing.css", status::not_found},
      {get, "/packages/bad%zz", status::not_found},  // an unparsable target matches nothing
  };
  for (const Case& c : cases) {
    web::Response response = run(router_, c.method, c.target);
    EXPECT_TRUE(response.error_document) << c.target;
    EXPECT_EQ(response.status, c.status) << c.target;
  }
}

TEST_F(RouteTableTest, QueryFieldDecoding) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "None"},
      {"?x=1", "None"},
      {"?q", "Some()"},
      {"?q=", "Some()"},
      {"?q=a+b", "Some(a b)"},
      {"?q=a%2Bb", "Some(a+b)"},
      {"?q=caf%C3%A9", "Some(café)"},
      {"?q=%FF", "Some(\xEF\xBF\xBD)"},
      {"?q=%22x%0A", "Some(\"x\n)"},
      {"?q=first&q=second", "Some(first)"},
      {"?x=1&q=second", "Some(second)"},
      {"?%71=encoded+key", "Some(encoded key)"},
  };
  for (const auto& [query, shown] : cases) {
    std::string target = "/packages/foo/~repo" + std::string(query);
    EXPECT_EQ(first_runnable(router_.plan(verb::get, target)), "search_repo_files name=foo q=" + std::string(shown))
        << target;
  }
}

TEST_F(RouteTableTest, PrecedenceOrderAndNoCollisions) {
  EXPECT_TRUE(router_.collisions().empty());

  std::vector<std::string> names;
  for (const web::Route* route : router_.routes()) names.push_back(route->name);
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(names.back(), "static_files");
  auto position = [&](std::string_view name) { return std::find(names.begin(), names.end(), name); };
  EXPECT_LT(position("search_repo_files"), position("repo_file"));
  EXPECT_LT(position("search_packages"), position("package_main"));

  web::RoutePlan plan = router_.plan(verb::get, "/packages/foo/~repo?q=x");
  ASSERT_EQ(plan.candidates.size(), 2u);
  EXPECT_EQ(plan.candidates[0].route->name, "search_repo_files");
  EXPECT_EQ(plan.candidates[1].route->name, "repo_file");
}

TEST_F(RouteTableTest, PlanReportsBodyModeAndBlocking) {
  web::RoutePlan create = router_.plan(verb::post, "/api/pkg");
  EXPECT_EQ(create.body_mode(), web::BodyMode::buffered);
  EXPECT_TRUE(create.blocking());
  EXPECT_EQ(router_.plan(verb::post, "/api/pkg/foo/push").body_mode(), web::BodyMode::streamed);
  web::RoutePlan none = router_.plan(verb::post, "/nowhere");
  EXPECT_EQ(none.body_mode(), web::BodyMode::none);
  EXPECT_FALSE(none.blocking());
  // A candidate whose parameters do not convert never runs, so its body mode does not count.
  EXPECT_EQ(router_.plan(verb::get, "/packages/foo/artifacts/x").body_mode(), web::BodyMode::none);
}

TEST_F(RouteTableTest, HeadIsAnsweredAsGetWhenNoHeadRouteMatches) {
  web::RoutePlan plan = router_.plan(verb::head, "/packages");
  EXPECT_TRUE(plan.head_as_get);
  EXPECT_EQ(plan.method, verb::get);
  ASSERT_EQ(plan.candidates.size(), 1u);
  EXPECT_EQ(plan.candidates[0].route->name, "search_packages");
}

// A data directory with one package "foo" and the repository's templates, so that every handler
// gives an answer of its own.
class RouteHandlerTest : public RouteTableTest {
 protected:
  void SetUp() override {
    set_log_level(LogLevel::critical);
    test::reset_test_data_dir();
    const fs::path package = test::test_data_dir() / "repos" / "foo";
    test::write_file(package / "Package.toml", "id = \"foo-1\"\n");
    test::write_file(package / "repo" / "Pelk.toml", "name = \"foo\"\ndescription = \"the foo package\"\n");
    test::write_file(package / "repo" / "src" / "main.c", "int main() {}\n");
    auto loaded = web::TemplateStore::load("templates");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    templates_.emplace(std::move(*loaded));
  }

  std::optional<web::TemplateStore> templates_;
};

web::Handler push_handler() {
  web::Route push;
  set_push_handler(push, RouteSettings{}.snapshots);
  return push.handler;
}

// The route that a request reaches runs that route's handler: the answer through the router equals
// the handler's own answer for the same parameters.
// A body without the lines of the process's own figures (memory, descriptors, CPU), which the
// metrics route reads anew at each request.
std::string without_process_figures(const std::string& body) {
  std::string kept;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("process_")) kept += line + "\n";
  }
  return kept;
}

TEST_F(RouteHandlerTest, EachRouteRunsItsOwnHandler) {
  struct Case {
    std::string_view route;
    verb method;
    std::string_view target;
    std::string body;
    web::Handler handler;
  };
  using enum verb;
  const Case cases[] = {
      {"search_packages", get, "/packages?q=foo", "", search_packages},
      {"create_repo", post, "/api/pkg", "{", create_repo},
      {"list_packages", get, "/api/pkg?q=foo", "", list_packages},
      {"healthz", get, "/healthz", "", healthz},
      {"readyz", get, "/readyz", "", readyz},
      {"metrics", get, "/metrics", "", metrics_text},
      {"search_repo_files", get, "/packages/foo/~repo?q=x", "", search_repo_files},
      {"repo_file", get, "/packages/foo/~repo/src/main.c", "", repo_file},
      {"list_artifacts", get, "/packages/foo/artifacts", "", list_artifacts},
      {"artifact_detail", get, "/packages/foo/artifacts/7", "", artifact_detail},
      {"get_pkg", get, "/api/pkg/foo", "", get_pkg},
      {"push_tarball", post, "/api/pkg/foo/push", "", push_handler()},
      {"pull_tarball", get, "/api/pkg/foo/pull", "", make_pull_handler(RouteSettings{}.snapshots)},
      {"download_artifact", get, "/api/pkg/foo/artifact", "", download_artifact},
      {"list_versions", get, "/api/pkg/foo/versions", "", list_versions},
      {"package_versions", get, "/packages/foo/versions", "", package_versions},
      {"version_manifest", get, "/api/pkg/foo/versions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/manifest", "", version_manifest},
      {"pull_version", get, "/api/pkg/foo/versions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/pull", "",
       make_version_pull_handler(RouteSettings{}.snapshots)},
      {"restore_version", post, "/api/pkg/foo/versions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/restore", "",
       make_restore_handler(RouteSettings{}.snapshots, std::make_shared<AccessPolicy>())},
      {"package_main", get, "/packages/foo", "", make_package_page(true)},
      {"home", get, "/", "", redirect_to_packages},
      {"browse_files", get, "/packages/foo/files/src/main.c", "", make_file_browser({})},
      {"raw_file", get, "/packages/foo/raw/src/main.c", "", raw_file},
      {"browse_version_files", get, "/packages/foo/versions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/files/src/main.c", "", make_file_browser({})},
      {"raw_version_file", get, "/packages/foo/versions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/raw/src/main.c", "", raw_file},
      {"version_file_diff", get, "/packages/foo/versions/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/diff/src/main.c?from=bbbb", "",
       make_version_diff_page({})},
      {"static_files", get, "/static/pelk.css", "", web::make_static_route("static").handler},
  };
  std::vector<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    web::RoutePlan plan = router_.plan(c.method, c.target);
    ASSERT_FALSE(plan.candidates.empty());
    const web::Candidate& first = plan.candidates.front();
    ASSERT_EQ(first.route->name, c.route);
    ASSERT_TRUE(first.params.has_value());
    covered.emplace_back(c.route);

    // The routed answer is let go before the direct call: a pull's unsent answer holds the
    // version's pack turn, which the second pull would wait for.
    std::optional<web::Response> routed_answer = run(router_, c.method, c.target, c.body, &*templates_);
    web::Response routed;
    routed.status = routed_answer->status;
    routed.error_document = routed_answer->error_document;
    routed.content_type = routed_answer->content_type;
    routed.body = routed_answer->body;
    const bool routed_file = routed_answer->file != nullptr;
    routed_answer.reset();

    web::RequestHeader header;
    header.method(c.method);
    header.target(c.target);
    web::RequestContext context{header, *first.params, c.body, std::nullopt, &*templates_};
    web::Outcome outcome = c.handler(context);
    web::Response direct = std::holds_alternative<web::Response>(outcome)
                               ? std::get<web::Response>(std::move(outcome))
                               : web::Response::document(std::get<web::Forward>(outcome).status);
    EXPECT_EQ(routed.status, direct.status);
    EXPECT_EQ(routed.error_document, direct.error_document);
    EXPECT_EQ(routed.content_type, direct.content_type);
    EXPECT_EQ(without_process_figures(routed.body), without_process_figures(direct.body));
    EXPECT_EQ(routed_file, direct.file != nullptr);
  }
  // Every route of the table is covered by a case.
  std::vector<std::string> names;
  for (const web::Route* route : router_.routes()) names.push_back(route->name);
  std::ranges::sort(names);
  std::ranges::sort(covered);
  EXPECT_EQ(covered, names);
}

TEST_F(RouteHandlerTest, RequestLogBlock) {
  // An empty package list, so that no package's description is logged inside the request block.
  fs::remove_all(test::test_data_dir() / "repos" / "foo");
  set_log_level(LogLevel::normal);
  testing::internal::CaptureStdout();
  run(router_, verb::get, "/packages", {}, &*templates_);
  run(router_, verb::get, "/nowhere", {}, &*templates_);
  run(router_, verb::get, "/packages/foo/artifacts/abc", {}, &*templates_);
  run(router_, verb::head, "/packages", {}, &*templates_);
  flush_log();
  std::string log = testing::internal::GetCapturedStdout();
  set_log_level(LogLevel::critical);

  for (std::string_view line : {
           "GET /packages:\n"
           "   >> Matched: (search_packages) GET /packages/?<q>\n"
           "   >> Outcome: 200 OK\n",
           "GET /nowhere:\nNo matching routes for GET /nowhere.\n",
           "Warning: `id` param is forwarded: invalid digit\n",
           "HEAD /packages:\n   >> Autohandling HEAD request as GET.\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
}

// The archive limits come from the settings' limits table; plain numbers for the counts and the
// ratio, byte sizes for the total.
TEST(RouteSettings, ReadTheArchiveLimits) {
  test::TempDir dir;
  struct Case {
    std::string limits;  // PELK_LIMITS, empty for none
    ArchiveLimits expected;
  };
  const ArchiveLimits defaults;
  const std::vector<Case> cases = {
      {"", defaults},
      {"{archive-ratio = 50}", {defaults.max_total_bytes, defaults.max_members, defaults.max_path_length, 50}},
      {"{archive-size = \"1 GiB\", archive-members = 10, archive-path = 100, archive-ratio = 0}",
       {std::uint64_t{1} << 30, 10, 100, 0}},
  };
  for (const auto& [limits, expected] : cases) {
    web::Environment environment;
    if (!limits.empty()) environment.emplace_back("PELK_LIMITS", limits);
    auto settings = web::load_settings(dir.path(), environment);
    ASSERT_TRUE(settings.has_value()) << limits;
    ArchiveLimits got = RouteSettings::from(*settings).snapshots.limits;
    EXPECT_EQ(got.max_total_bytes, expected.max_total_bytes) << limits;
    EXPECT_EQ(got.max_members, expected.max_members) << limits;
    EXPECT_EQ(got.max_path_length, expected.max_path_length) << limits;
    EXPECT_EQ(got.max_ratio, expected.max_ratio) << limits;
    EXPECT_EQ(got.ratio_floor, defaults.ratio_floor) << limits;
  }
}

}  // namespace
}  // namespace pelk
