#include "web/default_headers.h"

#include <gtest/gtest.h>

namespace pelk::web {
namespace {

TEST(DefaultHeaders, AddsSecurityHeadersAndServer) {
  http::fields fields;
  add_default_headers(fields, std::string("pelk-server"));
  EXPECT_EQ(fields["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(fields["X-Frame-Options"], "SAMEORIGIN");
  EXPECT_EQ(fields.count("Permissions-Policy"), 0u);  // the cohort policy is obsolete
  EXPECT_EQ(fields[http::field::server], "pelk-server");
  EXPECT_EQ(fields.count("Content-Security-Policy"), 0u);  // not an HTML page
  EXPECT_EQ(fields.count("Referrer-Policy"), 0u);
}

TEST(DefaultHeaders, HtmlPagesGetAPolicyOfTheirOwnOrOurs) {
  struct Case {
    std::string content_type;
    std::string own_policy;  // empty: none
    std::string policy;      // what is sent; empty: none
  };
  const std::string ours =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
      "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'";
  const Case cases[] = {
      {"text/html; charset=utf-8", "", ours},
      {"text/html", "", ours},
      {"text/html; charset=utf-8", "default-src 'none'; sandbox", "default-src 'none'; sandbox"},
      {"text/plain; charset=utf-8", "", ""},
      {"application/json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.own_policy);
    http::fields fields;
    fields.set(http::field::content_type, c.content_type);
    if (!c.own_policy.empty()) fields.set("Content-Security-Policy", c.own_policy);
    add_default_headers(fields, std::string("pelk-server"));
    EXPECT_EQ(fields.count("Content-Security-Policy"), c.policy.empty() ? 0u : 1u);
    if (!c.policy.empty()) {
      EXPECT_EQ(fields["Content-Security-Policy"], c.policy);
    }
    const bool html = c.content_type.starts_with("text/html");
    EXPECT_EQ(fields.count("Referrer-Policy"), html ? 1u : 0u);
    if (html) {
      EXPECT_EQ(fields["Referrer-Policy"], "same-origin");
    }
  }
}

TEST(DefaultHeaders, PresentHeadersAreKept) {
  http::fields fields;
  fields.set("x-frame-options", "DENY");  // header names compare without regard to case
  fields.set(http::field::server, "handler's own");
  add_default_headers(fields, std::string("pelk-server"));
  EXPECT_EQ(fields["X-Frame-Options"], "DENY");
  EXPECT_EQ(fields.count("X-Frame-Options"), 1u);
  EXPECT_EQ(fields[http::field::server], "handler's own");
  EXPECT_EQ(fields.count(http::field::server), 1u);
  EXPECT_EQ(fields["X-Content-Type-Options"], "nosniff");
}

TEST(DefaultHeaders, NoServerHeaderWithoutIdent) {
  http::fields fields;
  add_default_headers(fields, std::nullopt);
  EXPECT_EQ(fields.count(http::field::server), 0u);
  EXPECT_EQ(fields["X-Content-Type-Options"], "nosniff");
}

}  // namespace
}  // namespace pelk::web
