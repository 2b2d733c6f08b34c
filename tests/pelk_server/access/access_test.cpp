// Access control below HTTP: token digests and lookup, package globs, the Authorization header,
// the route gates' decisions, creation behind a token, and `new-token` entries read back by the
// settings reader.

#include "access/access_gates.h"
#include "access/access_policy.h"
#include "api/package_api.h"
#include "access/new_token.h"

#include "support/store_fixture.h"
#include "web/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

namespace pelk {
namespace {

namespace http = web::http;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string hex(const TokenDigest& digest) {
  std::string out;
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

web::TokenSetting token_setting(std::string name, std::string_view token, std::vector<std::string> packages) {
  return web::TokenSetting{std::move(name), hex(digest_token(token)), std::move(packages)};
}

// Two tokens: "ci" writes app-* and exactly "lib"; "viewer" writes nothing.
std::shared_ptr<const AccessPolicy> two_token_policy(bool read = false) {
  web::AuthSettings settings;
  settings.tokens.push_back(token_setting("ci", "secret-ci", {"app-*", "lib"}));
  settings.tokens.push_back(token_setting("viewer", "secret-viewer", {}));
  settings.read = read;
  return std::make_shared<AccessPolicy>(settings);
}

web::RequestHeader header_with(std::string_view authorization) {
  web::RequestHeader header;
  if (!authorization.empty()) header.set(http::field::authorization, authorization);
  return header;
}

TEST(AccessPolicyTest, DigestIsSha256OfTheText) {
  EXPECT_EQ(hex(digest_token("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AccessPolicyTest, FindsOnlyConfiguredTokens) {
  auto policy = two_token_policy();
  EXPECT_TRUE(policy->enabled());
  EXPECT_FALSE(policy->read_protected());
  ASSERT_NE(policy->find("secret-ci"), nullptr);
  EXPECT_EQ(policy->find("secret-ci")->name, "ci");
  EXPECT_EQ(policy->find("secret-viewer")->name, "viewer");
  for (std::string_view wrong : {"", "secret-c", "secret-ci ", "SECRET-CI", "ci"}) {
    EXPECT_EQ(policy->find(wrong), nullptr) << wrong;
  }
  EXPECT_FALSE(AccessPolicy{}.enabled());
  EXPECT_FALSE(AccessPolicy{}.read_protected());
  EXPECT_TRUE(two_token_policy(true)->read_protected());
}

TEST(AccessPolicyTest, PackageGlobs) {
  auto policy = two_token_policy();
  const AccessToken& ci = *policy->find("secret-ci");
  const AccessToken& viewer = *policy->find("secret-viewer");
  struct Case {
    std::string_view name;
    bool ci_may_write;
  };
  const Case cases[] = {
      {"app-one", true}, {"app-", true},      {"lib", true},       {"app", false},
      {"libx", false},   {"my-app-x", false}, {"", false},         {std::string_view("app-\0x", 6), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccessPolicy::may_write(ci, c.name), c.ci_may_write) << c.name;
    EXPECT_FALSE(AccessPolicy::may_write(viewer, c.name)) << c.name;
  }
}

TEST(AccessPolicyTest, BearerTokenOfTheAuthorizationHeader) {
  struct Case {
    std::string_view header;
    std::string_view token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},     {"bearer abc", "abc"}, {"BEARER   abc  ", "abc"}, {"Bearer", ""},
      {"Bearer ", ""},           {"Bearerabc", ""},     {"Basic YWJjOmRlZg==", ""}, {"", ""},
      {"Bearer a b", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer_token(header_with(c.header)), c.token) << c.header;
}

TEST(AccessGateTest, DecisionsByTokenAndPackage) {
  auto policy = two_token_policy();
  web::RouteParams params;
  params.segments["name"] = "app-one";
  struct Case {
    std::string_view authorization;
    unsigned write_status;  // 0: let in
    unsigned token_status;
    bool failed_attempt;
  };
  const Case cases[] = {
      {"", 401, 401, false},
      {"Basic Y2k6c2VjcmV0", 401, 401, false},
      {"Bearer wrong", 401, 401, true},
      {"Bearer secret-viewer", 403, 0, false},
      {"Bearer secret-ci", 0, 0, false},
  };
  for (const Case& c : cases) {
    web::RequestHeader header = header_with(c.authorization);
    web::AccessDecision write = write_gate(policy, "name")(header, params);
    web::AccessDecision token = token_gate(policy)(header, params);
    EXPECT_EQ(write.refusal ? static_cast<unsigned>(write.refusal->status) : 0u, c.write_status) << c.authorization;
    EXPECT_EQ(token.refusal ? static_cast<unsigned>(token.refusal->status) : 0u, c.token_status) << c.authorization;
    EXPECT_EQ(write.failed_attempt, c.failed_attempt) << c.authorization;
    if (write.refusal) {
      EXPECT_TRUE(write.refusal->error_document);
      bool challenge = write.refusal->status == http::status::unauthorized;
      EXPECT_EQ(write.refusal->headers[http::field::www_authenticate],
                challenge ? "Bearer realm=\"pelk-server\"" : "");
    }
  }
}

class CreateBehindTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_test_data_dir(); }

  unsigned create(std::string_view authorization, std::string name) {
    web::RequestHeader header = header_with(authorization);
    web::RouteParams params;
    web::RequestContext context{header, params, "{\"name\": \"" + name + "\"}", std::nullopt, nullptr};
    web::Outcome outcome = create_repo_guarded(context, *two_token_policy());
    return static_cast<unsigned>(std::get<web::Response>(outcome).status);
  }
  static bool exists(std::string_view name) {
    return std::filesystem::exists(test::test_data_dir() / "repos" / name);
  }
};

TEST_F(CreateBehindTokenTest, NameOutsideTheTokensGlobsIsForbiddenAndNotCreated) {
  EXPECT_EQ(create("Bearer secret-ci", "other"), 403u);
  EXPECT_FALSE(exists("other"));
  EXPECT_EQ(create("Bearer secret-viewer", "app-one"), 403u);
  EXPECT_FALSE(exists("app-one"));
  EXPECT_EQ(create("Bearer secret-ci", "app-one"), 200u);
  EXPECT_TRUE(exists("app-one"));
}

TEST(NewTokenTest, EntryReadsBackAndAdmitsOnlyItsToken) {
  auto made = make_new_token("build-bot");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_THAT(made->token, MatchesRegex("pelk_[A-Za-z0-9_-]{43}"));
  EXPECT_NE(make_new_token("build-bot")->token, made->token);

  test::TempDir dir;
  dir.write("pelk-server.toml", "[default.auth]\ntokens = [\n  " + made->settings_entry + ",\n]\n");
  auto settings = web::load_settings(dir.path(), {});
  ASSERT_TRUE(settings.has_value()) << ::testing::PrintToString(settings.error().problems);
  AccessPolicy policy{settings->auth};
  ASSERT_NE(policy.find(made->token), nullptr);
  EXPECT_EQ(policy.find(made->token)->name, "build-bot");
  EXPECT_TRUE(AccessPolicy::may_write(*policy.find(made->token), "anything"));
  EXPECT_EQ(policy.find(made->token.substr(1)), nullptr);
  EXPECT_THAT(made->settings_entry, ::testing::Not(HasSubstr(made->token)));
}

TEST(NewTokenTest, NamesThatCannotBeWrittenSafelyAreRefused) {
  for (std::string_view name : {std::string_view{}, std::string_view{"a\"b"}, std::string_view{"a\\b"},
                                std::string_view{"line\nbreak"}, std::string_view{"\x7f"}}) {
    EXPECT_FALSE(make_new_token(name).has_value()) << name;
  }
  EXPECT_FALSE(make_new_token(std::string(65, 'n')).has_value());
  EXPECT_TRUE(make_new_token(std::string(64, 'n')).has_value());
}

}  // namespace
}  // namespace pelk
