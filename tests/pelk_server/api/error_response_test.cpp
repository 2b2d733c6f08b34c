#include "api/error_response.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

namespace http = web::http;

TEST(ApiErrorTest, PlainForm) {
  struct Case {
    ApiError error;
    http::status status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {ApiError::not_found("repo with name caf\xC3\xA9 does not exist"), http::status::not_found,
       "text/plain; charset=utf-8", "repo with name caf\xC3\xA9 does not exist"},
      {ApiError::internal(), http::status::internal_server_error, "", ""},
      {ApiError::bad_request("Incomplete upload"), http::status::bad_request, "text/plain; charset=utf-8",
       "Incomplete upload"},
  };
  for (const auto& c : cases) {
    web::Response response = to_plain_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.body, c.body);
    EXPECT_FALSE(response.error_document);
  }
}

TEST(ApiErrorTest, JsonFormIsAlwaysStatus200) {
  struct Case {
    ApiError error;
    std::string body;
  };
  const Case cases[] = {
      {ApiError::internal(), R"({"InternalServerError":null})"},
      {ApiError::not_found("repo with name alpha does not exist"),
       R"({"NotFound":"repo with name alpha does not exist"})"},
      {ApiError::not_found("caf\xC3\xA9 \xE2\x80\xA8 \"q\" \\ /\n\x01"),
       "{\"NotFound\":\"caf\xC3\xA9 \xE2\x80\xA8 \\\"q\\\" \\\\ /\\n\\u0001\"}"},
      {ApiError::bad_request("Incomplete upload"), R"({"BadRequest":"Incomplete upload"})"},
  };
  for (const auto& c : cases) {
    web::Response response = to_json_response(c.error);
    EXPECT_EQ(response.status, http::status::ok);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_EQ(response.body, c.body);
  }
}

// The refusals that tell the client to come back later, or elsewhere, keep their status in both
// forms.
TEST(ApiErrorTest, RefusalsKeepTheirStatusInBothForms) {
  struct Case {
    ApiError error;
    http::status status;
    std::string retry_after;  // empty: none
    std::string plain_body;
    std::string json_body;
  };
  const Case cases[] = {
      {ApiError::unavailable("package alpha is busy, try again later", 7), http::status::service_unavailable, "7",
       "package alpha is busy, try again later", R"({"ServiceUnavailable":"package alpha is busy, try again later"})"},
      {ApiError::insufficient_storage("not enough free space"), http::status::insufficient_storage, "",
       "not enough free space", R"({"InsufficientStorage":"not enough free space"})"},
  };
  for (const auto& c : cases) {
    web::Response plain = to_plain_response(c.error);
    web::Response json = to_json_response(c.error);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(plain.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(json.content_type, "application/json");
    EXPECT_EQ(plain.body, c.plain_body);
    EXPECT_EQ(json.body, c.json_body);
    EXPECT_EQ(std::string(plain.headers[http::field::retry_after]), c.retry_after);
    EXPECT_EQ(std::string(json.headers[http::field::retry_after]), c.retry_after);
  }
}

}  // namespace
}  // namespace pelk
