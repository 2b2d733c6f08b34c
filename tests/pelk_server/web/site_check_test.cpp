/*
 * Pins down which requests check_request_site lets through and with what status it refuses the
 * others. Requests are built as bare header objects, so no server or socket is involved. A table
 * runs against the hosts allowed by default for a loopback address: Host problems give 421, while
 * writes whose Origin or Sec-Fetch-Site does not fit give 403. A second test switches the host
 * check off and shows that the Origin check stays on.
 */
#include "web/site_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pelk::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Uses insert, which appends, because set would replace an earlier field of the same name and the
// rows with two Host or two Origin fields would shrink to one.
RequestHeader header_of(http::verb method, const Fields& fields) {
  RequestHeader header;
  header.method(method);
  header.target("/api/pkg");
  for (const auto& [name, value] : fields) header.insert(name, value);
  return header;
}

// Header forms that the server tests cannot send with their client: repeated fields, no Host,
// IPv6 literals and malformed values.
TEST(SiteCheck, HeaderFormsAtTheEdges) {
  struct Case {
    std::string what;
    http::verb method;
    Fields fields;
    unsigned status;  // 0: passes
  };
  const std::vector<Case> cases = {
      {"no Host at all (HTTP/1.0)", http::verb::get, {}, 0},
      {"a write without Host or Origin", http::verb::post, {}, 0},
      {"a write with Origin but no Host", http::verb::post, {{"Origin", "http://127.0.0.1"}}, 403},
      {"two Host fields", http::verb::get, {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 421},
      {"two Origin fields", http::verb::post,
       {{"Host", "127.0.0.1:8000"}, {"Origin", "http://127.0.0.1:8000"}, {"Origin", "http://127.0.0.1:8000"}}, 403},
      {"Host without a port, Origin on the default port", http::verb::post,
       {{"Host", "localhost"}, {"Origin", "http://localhost"}}, 0},
      {"Host without a port, Origin on another port", http::verb::post,
       {{"Host", "localhost"}, {"Origin", "http://localhost:8000"}}, 403},
      {"https on its default port", http::verb::post, {{"Host", "localhost"}, {"Origin", "https://localhost:443"}}, 0},
      {"IPv6 loopback", http::verb::post, {{"Host", "[::1]:8000"}, {"Origin", "http://[::1]:8000"}}, 0},
      {"IPv6 written differently", http::verb::post, {{"Host", "[0:0::1]:8000"}, {"Origin", "http://[::1]:8000"}}, 0},
      {"a final dot", http::verb::post, {{"Host", "localhost.:8000"}, {"Origin", "http://localhost:8000"}}, 0},
      {"an empty port", http::verb::get, {{"Host", "localhost:"}}, 421},
      {"a port out of range", http::verb::get, {{"Host", "localhost:65536"}}, 421},
      {"user information", http::verb::get, {{"Host", "evil@localhost"}}, 421},
      {"an unclosed IPv6 literal", http::verb::get, {{"Host", "[::1"}}, 421},
      {"an origin with a path", http::verb::post, {{"Host", "localhost"}, {"Origin", "http://localhost/x"}}, 403},
      {"an origin without scheme", http::verb::post, {{"Host", "localhost"}, {"Origin", "localhost"}}, 403},
      {"a file page", http::verb::post, {{"Host", "localhost"}, {"Origin", "file://"}}, 403},
      {"Sec-Fetch-Site in capitals", http::verb::post, {{"Host", "localhost"}, {"Sec-Fetch-Site", "Same-Origin"}}, 0},
      {"Sec-Fetch-Site unknown", http::verb::post, {{"Host", "localhost"}, {"Sec-Fetch-Site", "elsewhere"}}, 403},
      {"DELETE from another site", http::verb::delete_, {{"Host", "localhost"}, {"Origin", "http://a.example"}}, 403},
      {"HEAD from another site", http::verb::head, {{"Host", "localhost"}, {"Origin", "http://a.example"}}, 0},
  };
  const AllowedHosts allowed = default_allowed_hosts("127.0.0.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Response> refusal = check_request_site(header_of(c.method, c.fields), allowed);
    // An empty optional counts as 0, so one comparison catches a wrong pass, a wrong refusal and a
    // wrong status: for localhost:65536 a pass would show up as 0 against 421.
    EXPECT_EQ(refusal ? static_cast<unsigned>(refusal->status) : 0u, c.status);
    if (refusal) {
      EXPECT_EQ(refusal->content_type, kTextPlain);
    }
  }
}

TEST(SiteCheck, AnyHostAllowsEveryHostButStillRefusesOtherSites) {
  AllowedHosts any;
  any.any = true;
  EXPECT_FALSE(check_request_site(header_of(http::verb::get, {{"Host", "anything.example"}}), any));
  auto refusal = check_request_site(
      header_of(http::verb::post, {{"Host", "anything.example"}, {"Origin", "http://evil.example"}}), any);
  // Ends the test here when nothing was refused, as the next line dereferences the optional.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, http::status::forbidden);
  // Control characters in a quoted value stay escaped.
  refusal = check_request_site(header_of(http::verb::post, {{"Host", "a"}, {"Origin", "http://x\x01y"}}), any);
  ASSERT_TRUE(refusal);
  // The request holds the single byte 0x01, since y is no hex digit and ends the escape; the body
  // must show it as the four characters \x01 instead.
  EXPECT_THAT(refusal->body, ::testing::HasSubstr("http://x\\x01y"));
}

}  // namespace
}  // namespace pelk::web
