#include "web/default_headers.h"

#include <gtest/gtest.h>

namespace pelk::web {
namespace {

TEST(DefaultHeaders, AddsSecurityHeadersAndServer) {
  http::fields fields;
  add_default_headers(fields, std::string("pelk-server"));
  EXPECT_EQ(fields["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(fields["X-Frame-Options"], "SAMEORIGIN");
  EXPECT_EQ(fields["Permissions-Policy"], "interest-cohort=()");
  EXPECT_EQ(fields[http::field::server], "pelk-server");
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
  EXPECT_EQ(fields["Permissions-Policy"], "interest-cohort=()");
}

TEST(DefaultHeaders, NoServerHeaderWithoutIdent) {
  http::fields fields;
  add_default_headers(fields, std::nullopt);
  EXPECT_EQ(fields.count(http::field::server), 0u);
  EXPECT_EQ(fields["X-Content-Type-Options"], "nosniff");
}

}  // namespace
}  // namespace pelk::web
