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

// A refusal that says why keeps the plain form's status and headers; the reason goes into
// Pelk-Reason as printable ASCII, and into a JSON body for clients that name JSON.
TEST(ApiErrorTest, RefusalFormSaysWhy) {
  struct Case {
    ApiError error;
    std::string accept;
    http::status status;
    std::string content_type;
    std::string body;
    std::string header;  // Pelk-Reason; empty: none
  };
  const Case cases[] = {
      {ApiError::internal().because("damaged gzip stream"), "", http::status::internal_server_error, "", "",
       "damaged gzip stream"},
      {ApiError::internal().because("damaged gzip stream"), "application/json", http::status::internal_server_error,
       "application/json", R"({"error":"InternalServerError","reason":"damaged gzip stream"})",
       "damaged gzip stream"},
      {ApiError::bad_request("Incomplete upload").because("too large"), "*/*", http::status::bad_request,
       "text/plain; charset=utf-8", "Incomplete upload", "too large"},
      {ApiError::bad_request("Incomplete upload").because("too large"), "application/json", http::status::bad_request,
       "application/json", R"({"error":"BadRequest","reason":"too large"})", "too large"},
      {ApiError::internal(), "application/json", http::status::internal_server_error, "application/json",
       R"({"error":"InternalServerError","reason":null})", ""},
      // Member names from an archive may hold anything: the header stays printable ASCII, the JSON
      // body valid UTF-8.
      {ApiError::internal().because("entry caf\xC3\xA9\r\nX-Evil: 1 \xFF"), "application/json",
       http::status::internal_server_error, "application/json",
       "{\"error\":\"InternalServerError\",\"reason\":\"entry caf\xC3\xA9\\r\\nX-Evil: 1 \xEF\xBF\xBD\"}",
       "entry caf\\xc3\\xa9\\x0d\\x0aX-Evil: 1 \\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    web::RequestHeader request;
    if (!c.accept.empty()) request.set(http::field::accept, c.accept);
    web::Response response = to_refusal_response(c.error, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(std::string(response.headers["Pelk-Reason"]), c.header);
  }
  web::RequestHeader request;
  web::Response busy = to_refusal_response(ApiError::unavailable("busy", 7).because("another push"), request);
  EXPECT_EQ(busy.status, http::status::service_unavailable);
  EXPECT_EQ(std::string(busy.headers[http::field::retry_after]), "7");
  EXPECT_EQ(busy.body, "busy");
  // A long reason is cut, not dropped.
  web::Response cut = to_refusal_response(ApiError::internal().because(std::string(5000, 'r')), request);
  EXPECT_EQ(cut.headers["Pelk-Reason"].size(), 1024u);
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
