#include "web/router.h"

#include "pelk_common/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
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

Response run(const Router& router, http::verb method, std::string_view target,
             std::string body = {}) {
  RequestHeader header;
  header.method(method);
  header.target(target);
  RoutePlan plan = router.plan(method, target);
  return router.dispatch(plan, header, std::move(body), std::nullopt, nullptr);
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

struct CleanedCase {
  std::vector<std::string> segments;
  std::string_view result;  // the path, or the refusal
  bool accepted;
};

template <std::size_t N, typename Clean>
void expect_cleaned(const CleanedCase (&cases)[N], Clean clean) {
  for (const CleanedCase& c : cases) {
    auto cleaned = clean(c.segments);
    ASSERT_EQ(cleaned.has_value(), c.accepted) << c.result;
    EXPECT_EQ(c.accepted ? *cleaned : cleaned.error(), c.result);
  }
}

TEST(CleanPathSegments, AppliesThePathRules) {
  const CleanedCase cases[] = {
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
  expect_cleaned(cases, clean_path_segments);
}

TEST(CleanTreePath, TakesHiddenNamesAndRefusesOnlySlashesAndNul) {
  const CleanedCase cases[] = {
      {{}, "", true},
      {{".gitignore"}, ".gitignore", true},
      {{".github", "workflows", "ci.yml"}, ".github/workflows/ci.yml", true},
      {{"a", ".", "", "b"}, "a/b", true},
      {{"a", "..", "..", ".hidden"}, ".hidden", true},
      {{"*x", "x:", "x<"}, "*x/x:/x<", true},
      {{"...", ".x."}, ".../.x.", true},
      {{"a/b"}, "bad character '/'", false},
      {{std::string("a\0b", 3)}, "bad character '\\x00'", false},
  };
  expect_cleaned(cases, clean_tree_path);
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

TEST(Router, PrecedenceByPathThenQueryThenMountOrder) {
  Router router;
  auto add = [&](std::string name, std::string pattern, std::optional<int> rank = std::nullopt) {
    Route route = echo_route(std::move(name), http::verb::get, "/", std::move(pattern));
    route.rank = rank;
    router.add(std::move(route));
  };
  // Mounted from the least to the most specific, so that only the ranks can order them.
  add("explicit_rank", "/<rest..>", 0);
  add("only_parameters", "/<a>/<b>");
  add("fixed_and_parameter", "/x/<b>");
  add("fixed_no_query", "/x/y");
  add("query_parameters", "/x/y?<q>");
  add("query_fixed_and_parameter", "/x/y?k=v&<q>");
  add("query_fixed", "/x/y?k=v");
  add("fixed_no_query_later", "/x/y");

  std::vector<std::string> order;
  for (const Candidate& candidate : router.plan(http::verb::get, "/x/y?k=v&q=1").candidates) {
    order.push_back(candidate.route->name);
  }
  const std::vector<std::string> expected = {
      "query_fixed",    "query_fixed_and_parameter", "query_parameters", "fixed_no_query",
      "fixed_no_query_later", "fixed_and_parameter", "only_parameters",  "explicit_rank"};
  EXPECT_EQ(order, expected);

  // A fixed query field that is absent or different leaves its route out.
  order.clear();
  for (const Candidate& candidate : router.plan(http::verb::get, "/x/y?k=w").candidates) {
    order.push_back(candidate.route->name);
  }
  const std::vector<std::string> without_field = {"query_parameters", "fixed_no_query", "fixed_no_query_later",
                                                  "fixed_and_parameter", "only_parameters", "explicit_rank"};
  EXPECT_EQ(order, without_field);
}

TEST(Router, HeadRouteTakesHeadRequests) {
  Router with_head;
  with_head.add(echo_route("head_route", http::verb::head, "/", "/x"));
  RoutePlan own = with_head.plan(http::verb::head, "/x");
  EXPECT_FALSE(own.head_as_get);
  ASSERT_EQ(own.candidates.size(), 1u);
  EXPECT_EQ(own.candidates[0].route->name, "head_route");
}

TEST(Router, HandlersSeeWhetherTheBodyWillBeSent) {
  auto record_head_only = [](std::string name, http::verb method) {
    Route route = echo_route(name, method, "/", "/" + name);
    route.handler = [](RequestContext& context) -> Outcome {
      return Response::text(context.head_only ? "head only" : "with body");
    };
    return route;
  };
  Router router;
  router.add(record_head_only("get", http::verb::get));
  router.add(record_head_only("head", http::verb::head));
  const std::vector<std::tuple<http::verb, std::string, std::string>> cases = {
      {http::verb::get, "/get", "with body"},
      {http::verb::head, "/get", "head only"},  // answered by the GET route
      {http::verb::head, "/head", "head only"},
  };
  for (const auto& [method, target, seen] : cases) {
    EXPECT_EQ(run(router, method, target).body, seen) << method_name(method) << " " << target;
  }
}

// Empty segments never count, and a "." is a segment wherever it stands, also first.
TEST(Router, SegmentsAreSplitAlikeWhereverADotStands) {
  Router router;
  router.add(echo_route("root", http::verb::get, "/", "/"));
  router.add(echo_route("one", http::verb::get, "/", "/<a>"));
  router.add(echo_route("two", http::verb::get, "/", "/<a>/<b>"));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "root"},          {"//", "root"},           {"/.", "one a=."},    {"/./", "one a=."},
      {"/.//", "one a=."},    {"/./x", "two a=. b=x"},  {"/x/.", "two a=x b=."}, {"/x/./", "two a=x b=."},
      {"/%2E/", "one a=."},   {"/x//y", "two a=x b=y"},
  };
  for (const auto& [target, answer] : cases) EXPECT_EQ(run(router, http::verb::get, target).body, answer) << target;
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
