#include "web/router.h"

#include "pelk_common/log.h"
#include "web/static_files.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pelk::web {
namespace {

// "name=foo path=src/main.c q=None": what a route bound, for comparing in tables.
std::string describe_params(const RouteParams& params) {
  std::string text;
  auto add = [&](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
  for (const auto& [name, value] : params.segments) add(name + "=" + value);
  for (const auto& [name, value] : params.numbers) add(name + "=" + std::to_string(value));
  for (const auto& [name, value] : params.query) add(name + "=" + (value ? "Some(" + *value + ")" : "None"));
  return text;
}

Route echo_route(std::string name, http::verb method, std::string base, std::string pattern) {
  Route route;
  route.method = method;
  route.base = std::move(base);
  route.pattern = std::move(pattern);
  route.handler = [name](RequestContext& context) -> Outcome {
    std::string params = describe_params(context.params);
    return Response::text(params.empty() ? name : name + " " + params);
  };
  route.name = std::move(name);
  return route;
}

// The server's route table, with handlers that answer their own name and parameters.
Router make_table_router() {
  Router router;
  using enum http::verb;
  router.add(echo_route("search_packages", get, "/packages", "/?<q>"));
  router.add(echo_route("package_main", get, "/packages", "/<name>"));
  router.add(echo_route("repo_file", get, "/packages", "/<name>/~repo/<path..>"));
  router.add(echo_route("search_repo_files", get, "/packages", "/<name>/~repo?<q>"));
  router.add(echo_route("list_artifacts", get, "/packages", "/<name>/artifacts"));
  Route artifact_detail = echo_route("artifact_detail", get, "/packages", "/<name>/artifacts/<id>");
  artifact_detail.param_kinds["id"] = ParamKind::unsigned64;
  router.add(std::move(artifact_detail));
  Route create_repo = echo_route("create_repo", post, "/api", "/pkg");
  create_repo.body = BodyMode::buffered;
  create_repo.body_limit_name = "json";
  router.add(std::move(create_repo));
  router.add(echo_route("get_pkg", get, "/api", "/pkg/<name>"));
  Route push_tarball = echo_route("push_tarball", post, "/api", "/pkg/<name>/push");
  push_tarball.body = BodyMode::streamed;
  router.add(std::move(push_tarball));
  router.add(echo_route("pull_tarball", get, "/api", "/pkg/<name>/pull"));
  router.add(echo_route("download_artifact", get, "/api", "/pkg/<name>/artifact"));
  router.add(make_static_route("/nonexistent/pelk-static-for-tests"));
  return router;
}

Response run(const Router& router, http::verb method, std::string_view target,
             std::string body = {}) {
  RequestHeader header;
  header.method(method);
  header.target(target);
  RoutePlan plan = router.plan(method, target);
  return router.dispatch(plan, header, std::move(body), std::nullopt, nullptr);
}

class RouteTableTest : public ::testing::Test {
 protected:
  Router router_ = make_table_router();
};

TEST_F(RouteTableTest, RequestsReachTheirRoutes) {
  struct Case {
    http::verb method;
    std::string_view target;
    std::string_view answer;
  };
  using enum http::verb;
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
      {get, "/api/pkg/foo", "get_pkg name=foo"},
      {post, "/api/pkg/foo/push", "push_tarball name=foo"},
      {get, "/api/pkg/foo/pull", "pull_tarball name=foo"},
      {get, "/api/pkg/foo/artifact", "download_artifact name=foo"},
  };
  for (const Case& c : cases) {
    Response response = run(router_, c.method, c.target);
    EXPECT_EQ(response.status, http::status::ok) << c.target;
    EXPECT_FALSE(response.error_document) << c.target;
    EXPECT_EQ(response.body, c.answer) << c.target;
  }
}

TEST_F(RouteTableTest, UnansweredRequestsEndInDocuments) {
  struct Case {
    http::verb method;
    std::string_view target;
    http::status status;
  };
  using enum http::verb;
  const Case cases[] = {
      {get, "/nowhere", http::status::not_found},
      {get, "/", http::status::not_found},
      {post, "/packages", http::status::not_found},  // a known path with another method: never 405
      {delete_, "/api/pkg/foo", http::status::not_found},
      {get, "/api/pkg", http::status::not_found},
      {get, "/packages/foo/artifacts/abc", http::status::unprocessable_entity},
      {get, "/packages/foo/artifacts/18446744073709551616", http::status::unprocessable_entity},
      {get, "/packages/foo/artifacts/7/more", http::status::not_found},
      {get, "/packages/foo/~repo/.hidden", http::status::unprocessable_entity},
      {get, "/packages/foo/~repo/src:/main.c", http::status::unprocessable_entity},
      {get, "/static/.hidden", http::status::not_found},  // the static route forwards 404
      {get, "/static/missing.css", http::status::not_found},
      {get, "/packages/bad%zz", http::status::not_found},  // an unparsable target matches nothing
  };
  for (const Case& c : cases) {
    Response response = run(router_, c.method, c.target);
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
    EXPECT_EQ(run(router_, http::verb::get, target).body,
              "search_repo_files name=foo q=" + std::string(shown))
        << target;
  }
}

TEST_F(RouteTableTest, PrecedenceOrderAndNoCollisions) {
  EXPECT_TRUE(router_.collisions().empty());

  std::vector<std::string> names;
  for (const Route* route : router_.routes()) names.push_back(route->name);
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.back(), "static_files");
  auto position = [&](std::string_view name) { return std::find(names.begin(), names.end(), name); };
  EXPECT_LT(position("search_repo_files"), position("repo_file"));
  EXPECT_LT(position("search_packages"), position("package_main"));

  RoutePlan plan = router_.plan(http::verb::get, "/packages/foo/~repo?q=x");
  ASSERT_EQ(plan.candidates.size(), 2u);
  EXPECT_EQ(plan.candidates[0].route->name, "search_repo_files");
  EXPECT_EQ(plan.candidates[1].route->name, "repo_file");
}

TEST_F(RouteTableTest, PlanReportsBodyModeAndBlocking) {
  RoutePlan create = router_.plan(http::verb::post, "/api/pkg");
  EXPECT_EQ(create.body_mode(), BodyMode::buffered);
  EXPECT_TRUE(create.blocking());
  EXPECT_EQ(router_.plan(http::verb::post, "/api/pkg/foo/push").body_mode(), BodyMode::streamed);
  RoutePlan none = router_.plan(http::verb::post, "/nowhere");
  EXPECT_EQ(none.body_mode(), BodyMode::none);
  EXPECT_FALSE(none.blocking());
  // A candidate whose parameters do not convert never runs, so its body mode does not count.
  EXPECT_EQ(router_.plan(http::verb::get, "/packages/foo/artifacts/x").body_mode(), BodyMode::none);
}

TEST_F(RouteTableTest, HeadIsAnsweredAsGetWhenNoHeadRouteMatches) {
  RoutePlan plan = router_.plan(http::verb::head, "/packages");
  EXPECT_TRUE(plan.head_as_get);
  EXPECT_EQ(plan.method, http::verb::get);
  ASSERT_EQ(plan.candidates.size(), 1u);
  EXPECT_EQ(plan.candidates[0].route->name, "search_packages");

  Router with_head;
  with_head.add(echo_route("head_route", http::verb::head, "/", "/x"));
  RoutePlan own = with_head.plan(http::verb::head, "/x");
  EXPECT_FALSE(own.head_as_get);
  ASSERT_EQ(own.candidates.size(), 1u);
  EXPECT_EQ(own.candidates[0].route->name, "head_route");
}

TEST(ParseUnsigned64, AcceptsDecimalsOnly) {
  const std::vector<std::pair<std::string_view, std::uint64_t>> good = {
      {"0", 0}, {"007", 7}, {"+7", 7}, {"18446744073709551615", 18446744073709551615u},
      {"00000000000000000000018446744073709551615", 18446744073709551615u}};
  for (const auto& [text, value] : good) {
    auto parsed = parse_unsigned64(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  const std::vector<std::pair<std::string_view, std::string_view>> bad = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit"},
      {"++7", "invalid digit"},
      {"-1", "invalid digit"},
      {"1.5", "invalid digit"},
      {"0x10", "invalid digit"},
      {" 7", "invalid digit"},
      {"7 ", "invalid digit"},
      {"18446744073709551616", "number too large"},
      {"99999999999999999999999", "number too large"},
  };
  for (const auto& [text, kind] : bad) {
    auto parsed = parse_unsigned64(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), kind) << text;
  }
}

TEST(CleanPathSegments, AppliesThePathRules) {
  struct Case {
    std::vector<std::string> segments;
    std::string_view result;  // the path, or the refusal
    bool accepted;
  };
  const Case cases[] = {
      {{}, "", true},
      {{"src", "main.c"}, "src/main.c", true},
      {{"a", "..", "b"}, "b", true},
      {{"..", "..", "x"}, "x", true},
      {{"a", "..", "..", "b"}, "b", true},
      {{"a", "b", "..", "..", ".."}, "", true},
      {{"x.y", "file.tar.gz", "a*b", "a:b"}, "x.y/file.tar.gz/a*b/a:b", true},
      {{".hidden"}, "bad first character '.'", false},
      {{"a", ".", "b"}, "bad first character '.'", false},
      {{"*x"}, "bad first character '*'", false},
      {{"x:"}, "bad last character ':'", false},
      {{"x<"}, "bad last character '<'", false},
      {{"x>"}, "bad last character '>'", false},
      {{"a/b"}, "bad character '/'", false},
      {{std::string("a\0b", 3)}, "bad character '\\x00'", false},
      {{"ok", ".git", "config"}, "bad first character '.'", false},
  };
  for (const Case& c : cases) {
    auto cleaned = clean_path_segments(c.segments);
    ASSERT_EQ(cleaned.has_value(), c.accepted) << c.result;
    EXPECT_EQ(c.accepted ? *cleaned : cleaned.error(), c.result);
  }
}

TEST(Router, ForwardPassesTheBodyToTheNextCandidate) {
  Router router;
  Route first = echo_route("first", http::verb::post, "/", "/items/<id>");
  first.handler = [](RequestContext& context) -> Outcome {
    EXPECT_EQ(context.body, "payload");
    return Forward{static_cast<http::status>(418)};
  };
  router.add(std::move(first));
  Route second = echo_route("second", http::verb::post, "/", "/<a>/<b>");
  second.handler = [](RequestContext& context) -> Outcome {
    return Response::text("second got " + context.body);
  };
  router.add(std::move(second));

  Response response = run(router, http::verb::post, "/items/1", "payload");
  EXPECT_EQ(response.status, http::status::ok);
  EXPECT_EQ(response.body, "second got payload");
}

TEST(Router, WhenAllForwardTheLastStatusWins) {
  Router router;
  Route number = echo_route("number", http::verb::get, "/", "/items/<id>");
  number.param_kinds["id"] = ParamKind::unsigned64;
  router.add(std::move(number));
  Route refuses = echo_route("refuses", http::verb::get, "/", "/<a>/<b>");
  refuses.handler = [](RequestContext&) -> Outcome { return Forward{http::status::gone}; };
  router.add(std::move(refuses));

  Response both = run(router, http::verb::get, "/items/x");  // 422 from the conversion, then 410
  EXPECT_TRUE(both.error_document);
  EXPECT_EQ(both.status, http::status::gone);

  Router only_conversion;
  Route number_only = echo_route("number", http::verb::get, "/", "/items/<id>");
  number_only.param_kinds["id"] = ParamKind::unsigned64;
  only_conversion.add(std::move(number_only));
  EXPECT_EQ(run(only_conversion, http::verb::get, "/items/x").status,
            http::status::unprocessable_entity);
}

TEST(Router, PanicAnswers500AndTheNextRequestIsServed) {
  Router router;
  Route boom = echo_route("boom", http::verb::get, "/", "/boom/<x>");
  boom.handler = [](RequestContext&) -> Outcome { throw std::runtime_error("broken"); };
  router.add(std::move(boom));
  Route fallback = echo_route("fallback", http::verb::get, "/", "/<a>/<b>");
  router.add(std::move(fallback));

  set_log_level(LogLevel::normal);
  testing::internal::CaptureStdout();
  Response failed = run(router, http::verb::get, "/boom/1");
  flush_log();
  std::string log = testing::internal::GetCapturedStdout();
  set_log_level(LogLevel::critical);

  // The panic ends the request: the fallback candidate is not tried.
  EXPECT_TRUE(failed.error_document);
  EXPECT_EQ(failed.status, http::status::internal_server_error);
  EXPECT_NE(log.find("Error: Handler boom panicked.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Warning: A panic is treated as an internal server error.\n"), std::string::npos);

  Response next = run(router, http::verb::get, "/other/1");
  EXPECT_EQ(next.status, http::status::ok);
  EXPECT_EQ(next.body, "fallback a=other b=1");
}

TEST_F(RouteTableTest, RequestLogBlock) {
  set_log_level(LogLevel::normal);
  testing::internal::CaptureStdout();
  run(router_, http::verb::get, "/packages");
  run(router_, http::verb::get, "/nowhere");
  run(router_, http::verb::get, "/packages/foo/artifacts/abc");
  run(router_, http::verb::head, "/packages");
  flush_log();
  std::string log = testing::internal::GetCapturedStdout();
  set_log_level(LogLevel::critical);

  for (std::string_view line : {
           "GET /packages:\n"
           "   >> Matched: (search_packages) GET /packages/?<q>\n"
           "   >> Outcome: 200 OK\n",
           "GET /nowhere:\nError: No matching routes for GET /nowhere.\n",
           "Warning: `id` param is forwarded: invalid digit\n",
           "HEAD /packages:\n   >> Autohandling HEAD request as GET.\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
}

TEST(Router, CollisionsNeedSameMethodRankAndShape) {
  Router router;
  router.add(echo_route("one", http::verb::get, "/api", "/pkg/<name>"));
  router.add(echo_route("two", http::verb::get, "/api", "/pkg/<other>"));
  router.add(echo_route("post", http::verb::post, "/api", "/pkg/<name>"));
  router.add(echo_route("fixed", http::verb::get, "/api", "/pkg/x"));  // more specific rank
  router.add(echo_route("deeper", http::verb::get, "/api", "/pkg/<name>/x"));
  router.add(echo_route("rest", http::verb::get, "/api", "/pkg/<path..>"));  // same rank as "one"
  router.add(echo_route("elsewhere", http::verb::get, "/other", "/pkg/<name>"));
  std::vector<std::string> lines = router.collisions();
  const std::vector<std::string> expected = {
      "(one) GET /api/pkg/<name> collides with (two) GET /api/pkg/<other>",
      "(one) GET /api/pkg/<name> collides with (rest) GET /api/pkg/<path..>",
      "(two) GET /api/pkg/<other> collides with (rest) GET /api/pkg/<path..>",
      "(deeper) GET /api/pkg/<name>/x collides with (rest) GET /api/pkg/<path..>",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace pelk::web
