#include "web/conditional_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelk::web {
namespace {

TEST(ParseRange, ReadsOneRangeAgainstTheBodySize) {
  struct Case {
    std::string value;
    std::uint64_t size;
    RangeKind kind;
    ByteRange range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, RangeKind::satisfiable, {0, 100}},
      {"bytes=10-10", 1000, RangeKind::satisfiable, {10, 1}},
      {"bytes=990-5000", 1000, RangeKind::satisfiable, {990, 10}},  // last cut to the end
      {"bytes=900-", 1000, RangeKind::satisfiable, {900, 100}},
      {"bytes=-100", 1000, RangeKind::satisfiable, {900, 100}},
      {"bytes=-5000", 1000, RangeKind::satisfiable, {0, 1000}},  // suffix longer than the body
      {"BYTES=0-0", 1000, RangeKind::satisfiable, {0, 1}},
      {" bytes=1-2 ", 1000, RangeKind::satisfiable, {1, 2}},
      {"bytes=1-2, ", 1000, RangeKind::satisfiable, {1, 2}},  // empty list elements do not count
      {"bytes=0-99999999999999999999999", 1000, RangeKind::satisfiable, {0, 1000}},
      {"bytes=1000-", 1000, RangeKind::unsatisfiable, {}},
      {"bytes=5000-6000", 1000, RangeKind::unsatisfiable, {}},
      {"bytes=99999999999999999999999-", 1000, RangeKind::unsatisfiable, {}},
      {"bytes=-0", 1000, RangeKind::unsatisfiable, {}},
      {"bytes=0-", 0, RangeKind::unsatisfiable, {}},
      {"bytes=-5", 0, RangeKind::unsatisfiable, {}},
      {"bytes=5-2", 1000, RangeKind::ignored, {}},
      {"bytes=abc", 1000, RangeKind::ignored, {}},
      {"bytes=-", 1000, RangeKind::ignored, {}},
      {"bytes=1-2-3", 1000, RangeKind::ignored, {}},
      {"bytes=+1-2", 1000, RangeKind::ignored, {}},
      {"bytes= ", 1000, RangeKind::ignored, {}},
      {"bytes=0-1,5-6", 1000, RangeKind::ignored, {}},  // several ranges: the whole body
      {"items=0-1", 1000, RangeKind::ignored, {}},
      {"bytes 0-1", 1000, RangeKind::ignored, {}},
      {"", 1000, RangeKind::ignored, {}},
  };
  for (const Case& c : cases) {
    ParsedRange parsed = parse_range(c.value, c.size);
    EXPECT_EQ(parsed.kind, c.kind) << '"' << c.value << "\" of " << c.size;
    if (c.kind == RangeKind::satisfiable) {
      EXPECT_EQ(parsed.range, c.range) << c.value;
    }
  }
}

TEST(IfNoneMatch, ComparesWeaklyAcrossTheList) {
  struct Case {
    std::string value;
    std::string etag;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"\"v1\"", "\"v1\"", true},
      {"W/\"v1\"", "\"v1\"", true},
      {"\"v1\"", "W/\"v1\"", true},
      {"\"a\", \"v1\"", "\"v1\"", true},
      {"\"a\",W/\"b\" ,\t\"v1\"", "\"v1\"", true},
      {"*", "\"v1\"", true},
      {"\"v2\"", "\"v1\"", false},
      {"\"V1\"", "\"v1\"", false},
      {"v1", "\"v1\"", false},          // not an entity tag
      {"\"a\", v1, \"v1\"", "\"v1\"", false},  // the list breaks before the match
      {"\"v1", "\"v1\"", false},
      {"", "\"v1\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(if_none_match_matches(c.value, c.etag), c.matches) << c.value << " vs " << c.etag;
  }
}

TEST(IfRange, NeedsAStrongEqualTag) {
  EXPECT_TRUE(if_range_matches("\"v1\"", "\"v1\""));
  EXPECT_TRUE(if_range_matches(" \"v1\" ", "\"v1\""));
  EXPECT_FALSE(if_range_matches("W/\"v1\"", "\"v1\""));
  EXPECT_FALSE(if_range_matches("\"v1\"", "W/\"v1\""));
  EXPECT_FALSE(if_range_matches("\"v2\"", "\"v1\""));
  EXPECT_FALSE(if_range_matches("Thu, 01 Jan 2037 00:00:00 GMT", "\"v1\""));
}

RequestHeader request(http::verb method, std::vector<std::pair<http::field, std::string>> fields) {
  RequestHeader header;
  header.method(method);
  header.target("/x");
  for (const auto& [name, value] : fields) header.set(name, value);
  return header;
}

Response tagged_text(std::string body, std::string etag = "\"v1\"") {
  Response response = Response::text(std::move(body));
  response.headers.set(http::field::etag, etag);
  return response;
}

TEST(ApplyConditionalRequest, AnswersStringBodies) {
  struct Case {
    std::string name;
    http::verb method;
    std::vector<std::pair<http::field, std::string>> fields;
    http::status status;
    std::string body;
    std::string content_range;  // empty: none
  };
  const std::string body = "0123456789";
  const std::vector<Case> cases = {
      {"plain", http::verb::get, {}, http::status::ok, body, ""},
      {"range", http::verb::get, {{http::field::range, "bytes=2-4"}}, http::status::partial_content, "234",
       "bytes 2-4/10"},
      {"suffix", http::verb::get, {{http::field::range, "bytes=-3"}}, http::status::partial_content, "789",
       "bytes 7-9/10"},
      {"open end", http::verb::get, {{http::field::range, "bytes=8-"}}, http::status::partial_content, "89",
       "bytes 8-9/10"},
      {"past the end", http::verb::get, {{http::field::range, "bytes=10-"}}, http::status::range_not_satisfiable,
       "", "bytes */10"},
      {"malformed", http::verb::get, {{http::field::range, "bytes=4-2"}}, http::status::ok, body, ""},
      {"several", http::verb::get, {{http::field::range, "bytes=0-1,4-5"}}, http::status::ok, body, ""},
      {"if-range equal", http::verb::get, {{http::field::range, "bytes=0-0"}, {http::field::if_range, "\"v1\""}},
       http::status::partial_content, "0", "bytes 0-0/10"},
      {"if-range other", http::verb::get, {{http::field::range, "bytes=0-0"}, {http::field::if_range, "\"v0\""}},
       http::status::ok, body, ""},
      {"if-none-match", http::verb::get, {{http::field::if_none_match, "\"v1\""}}, http::status::not_modified, "",
       ""},
      {"if-none-match wins over range", http::verb::get,
       {{http::field::if_none_match, "\"v1\""}, {http::field::range, "bytes=0-0"}}, http::status::not_modified, "",
       ""},
      {"if-none-match other", http::verb::get, {{http::field::if_none_match, "\"v0\""}}, http::status::ok, body, ""},
      {"head ignores range", http::verb::head, {{http::field::range, "bytes=0-0"}}, http::status::ok, body, ""},
      {"head if-none-match", http::verb::head, {{http::field::if_none_match, "*"}}, http::status::not_modified, "",
       ""},
      {"post untouched", http::verb::post, {{http::field::if_none_match, "*"}}, http::status::ok, body, ""},
  };
  for (const Case& c : cases) {
    Response response = tagged_text(body);
    std::optional<ByteRange> file_range = apply_conditional_request(response, request(c.method, c.fields));
    EXPECT_FALSE(file_range) << c.name;
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    EXPECT_EQ(std::string(response.headers[http::field::content_range]), c.content_range) << c.name;
    EXPECT_EQ(std::string(response.headers[http::field::etag]), "\"v1\"") << c.name;
    if (c.method != http::verb::post) {
      EXPECT_EQ(std::string(response.headers[http::field::accept_ranges]), "bytes") << c.name;
    }
    if (c.status == http::status::not_modified || c.status == http::status::range_not_satisfiable) {
      EXPECT_TRUE(response.content_type.empty()) << c.name;
    }
  }
}

TEST(ApplyConditionalRequest, LeavesUntaggedAndOtherAnswersAlone) {
  const RequestHeader conditional =
      request(http::verb::get, {{http::field::if_none_match, "*"}, {http::field::range, "bytes=0-0"}});
  std::vector<Response> answers;
  answers.push_back(Response::text("no tag"));
  answers.push_back(tagged_text("not found"));
  answers.back().status = http::status::not_found;
  answers.push_back(tagged_text("document"));
  answers.back().error_document = true;
  answers.push_back(tagged_text(""));
  answers.back().stream = [](BodyStream&) { return std::error_code{}; };
  for (Response& response : answers) {
    const http::status before = response.status;
    const std::string body = response.body;
    EXPECT_FALSE(apply_conditional_request(response, conditional));
    EXPECT_EQ(response.status, before);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.count(http::field::accept_ranges), 0u);
  }
}

}  // namespace
}  // namespace pelk::web
