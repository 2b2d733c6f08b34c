#include "web/response_writer.h"

#include "web/error_document.h"

#include <boost/beast/core/buffers_range.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelk::web {
namespace {

namespace beast = boost::beast;

Response error_response(http::status status) {
  Response response = Response::text("handler's body");
  response.status = status;
  response.error_document = true;
  response.file = std::make_shared<http::file_body::value_type>();
  return response;
}

TEST(FillErrorDocument, FooterNamesTheIdentOrNothing) {
  struct Case {
    std::optional<std::string> ident;
    std::string footer;
  };
  const std::vector<Case> cases = {
      {"pelk-server", "<small>pelk-server</small>"},
      {"acme <1.0> & \"co\"", "<small>acme &lt;1.0&gt; &amp; &quot;co&quot;</small>"},
      {std::nullopt, "<small></small>"},
  };
  for (const Case& c : cases) {
    Response response = error_response(http::status::not_found);
    fill_error_document(response, "", c.ident);
    EXPECT_EQ(response.content_type, kTextHtml);
    EXPECT_EQ(response.body, error_document_html(404, c.ident.value_or("")));
    EXPECT_NE(response.body.find(c.footer), std::string::npos) << response.body;
    EXPECT_EQ(response.file, nullptr);
  }
}

TEST(FillErrorDocument, AcceptHeaderPicksJson) {
  Response response = error_response(http::status::payload_too_large);
  fill_error_document(response, "text/html;q=0.5, application/json", std::string("acme"));
  EXPECT_EQ(response.content_type, kApplicationJson);
  EXPECT_EQ(response.body, error_document_json(413));
  EXPECT_EQ(response.file, nullptr);
}

TEST(FillErrorDocument, OrdinaryResponsesAreLeftAlone) {
  Response response = Response::text("hello", http::status::not_found);
  fill_error_document(response, "application/json", std::nullopt);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.content_type, kTextPlain);
}

TEST(StyledErrors, CoverTheirPrefixesOnly) {
  StyledErrors styled{nullptr, {"/", "/packages"}, std::nullopt};
  struct Case {
    std::string target;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"/", true},          {"/?x=1", true},         {"/packages", true},   {"/packages?q=a", true},
      {"/packages/a/b", true}, {"/packagesx", false}, {"/api/pkg", false},   {"/static/x.css", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(styled.covers(c.target), c.covered) << c.target;
  // Without templates nothing is styled, and the default document stays.
  Response response = error_response(http::status::not_found);
  fill_error_document(response, "", std::string("pelk-server"), &styled, "/packages/x");
  EXPECT_EQ(response.body, error_document_html(404, "pelk-server"));
}

TEST(StyledErrors, TargetOfAnUnreadRequestIsWhatFollowsTheMethod) {
  EXPECT_EQ(target_of_unread_request("GET /packages?q=xxxx"), "/packages?q=xxxx");
  EXPECT_EQ(target_of_unread_request("GET /packages HTTP/1.1\r\nHost: a"), "/packages");
  EXPECT_EQ(target_of_unread_request("GARBAGE"), "");
  EXPECT_EQ(target_of_unread_request(""), "");
}

// The head as Beast's own serializer writes it.
std::string beast_head(http::response<http::string_body>& message) {
  http::response_serializer<http::string_body> serializer{message};
  serializer.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_header_done() && !ec) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

TEST(SerializeHead, WritesTheSameBytesAsBeast) {
  struct Case {
    http::status status;
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool keep_alive;
  };
  const std::vector<Case> cases = {
      {http::status::ok, 11, {{"Content-Type", "text/plain; charset=utf-8"}, {"Server", "pelk-server"}}, true},
      {http::status::not_found, 11, {{"X-Frame-Options", "SAMEORIGIN"}, {"x-custom-name", "v"}}, false},
      {http::status::payload_too_large, 10, {}, false},
      {http::status::unprocessable_entity, 10, {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, true},
  };
  for (const Case& c : cases) {
    http::response<http::string_body> message{c.status, c.version, "body"};
    for (const auto& [name, value] : c.fields) message.insert(name, value);
    message.keep_alive(c.keep_alive);
    message.prepare_payload();
    EXPECT_EQ(serialize_head(message.base()), beast_head(message)) << static_cast<unsigned>(c.status);
  }
}

}  // namespace
}  // namespace pelk::web
