#include "web/error_document.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelk::web {
namespace {

TEST(ErrorDocument, Json404IsExact) {
  EXPECT_EQ(error_document_json(404),
            "{\n"
            "  \"error\": {\n"
            "    \"code\": 404,\n"
            "    \"reason\": \"Not Found\",\n"
            "    \"description\": \"The requested resource could not be found.\"\n"
            "  }\n"
            "}");
}

TEST(ErrorDocument, Html404IsExact) {
  EXPECT_EQ(error_document_html(404, "pelk-server"),
            "<!DOCTYPE html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "    <meta charset=\"utf-8\">\n"
            "    <meta name=\"color-scheme\" content=\"light dark\">\n"
            "    <title>404 Not Found</title>\n"
            "</head>\n"
            "<body align=\"center\">\n"
            "    <div role=\"main\" align=\"center\">\n"
            "        <h1>404: Not Found</h1>\n"
            "        <p>The requested resource could not be found.</p>\n"
            "        <hr />\n"
            "    </div>\n"
            "    <div role=\"contentinfo\" align=\"center\">\n"
            "        <small>pelk-server</small>\n"
            "    </div>\n"
            "</body>\n"
            "</html>");
  EXPECT_EQ(error_document_html(404), error_document_html(404, kDefaultIdent));
}

TEST(ErrorDocument, OtherCodesFillTheSameShape) {
  std::string json = error_document_json(422);
  EXPECT_NE(json.find("\"code\": 422,\n"), std::string::npos);
  EXPECT_NE(json.find("\"reason\": \"Unprocessable Entity\",\n"), std::string::npos);
  EXPECT_NE(json.find("\"description\": \"The request was well-formed but was unable to be followed "
                      "due to semantic errors.\"\n"),
            std::string::npos);

  std::string unknown = error_document_html(599, "custom-ident");
  EXPECT_NE(unknown.find("<title>599 Unknown Error</title>"), std::string::npos);
  EXPECT_NE(unknown.find("<h1>599: Unknown Error</h1>"), std::string::npos);
  EXPECT_NE(unknown.find("<p>An unknown error has occurred.</p>"), std::string::npos);
  EXPECT_NE(unknown.find("<small>custom-ident</small>"), std::string::npos);
  EXPECT_NE(error_document_json(599).find("\"code\": 599,"), std::string::npos);
}

TEST(ErrorDocument, FooterIsEscaped) {
  EXPECT_NE(error_document_html(500, "a<b>&\"c").find("<small>a&lt;b&gt;&amp;&quot;c</small>"),
            std::string::npos);
}

TEST(ErrorDocument, ReasonsAndDescriptions) {
  const std::vector<std::pair<unsigned, std::string_view>> reasons = {
      {400, "Bad Request"},          {405, "Method Not Allowed"},
      {413, "Payload Too Large"},    {418, "I'm a teapot"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {510, "Not Extended"},
      {200, "Unknown Error"},        {419, "Unknown Error"},
      {502, "Unknown Error"},        {0, "Unknown Error"},
  };
  for (const auto& [code, reason] : reasons) EXPECT_EQ(status_reason(code), reason) << code;

  EXPECT_EQ(status_description(500),
            "The server encountered an internal error while processing this request.");
  EXPECT_EQ(status_description(413),
            "The request is larger than the server is willing or able to process.");
  EXPECT_EQ(status_description(502), "An unknown error has occurred.");
}

TEST(ErrorDocument, AcceptPreference) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"", false},
      {"application/json", true},
      {"APPLICATION/Json", true},
      {"application/json; charset=utf-8", true},
      {"text/html", false},
      {"*/*", false},
      // Weights: an unweighted type beats a weighted one; a greater weight wins.
      {"text/html;q=0.5, application/json", true},
      {"application/json;q=0.5, text/html", false},
      {"application/json;q=0.5, text/html;q=0.4", true},
      {"text/html;q=0.4, application/json;q=0.5", true},
      {"application/json, text/html;q=0.9", true},
      // Specificity decides when the weight does not.
      {"*/*, application/json", true},
      {"application/*, application/json", true},
      {"application/json, */*", true},
      // Equal weight and specificity: the first listed stays.
      {"application/json, text/html", true},
      {"text/html, application/json", false},
      {"text/html;q=0.9, application/json;q=0.9", false},
      // Malformed entries are skipped.
      {"garbage, application/json", true},
      {"application/json;q=abc", false},
      {"application/json;q=2, text/html;q=0.1", false},
      {"application/json, text/html;q=x", true},
      {",,,", false},
      {"application/json;charset", false},
      // Names compare without case, to the last byte of the header.
      {"text/html;Q=0.5, application/jSON", true},
  };
  for (const auto& [accept, json] : cases) {
    // An exact-size copy, so that the sanitizer build sees any read past the header's end.
    std::vector<char> exact(accept.begin(), accept.end());
    EXPECT_EQ(prefers_json(std::string_view(exact.data(), exact.size())), json) << "Accept: " << accept;
  }
}

// Unlike the preference above, taking JSON anywhere in the list counts; wildcards do not.
TEST(ErrorDocument, AcceptsJson) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"", false},
      {"application/json", true},
      {"text/html, application/json;q=0.1", true},
      {"text/html,APPLICATION/JSON", true},
      {"*/*", false},
      {"application/*", false},
      {"application/json;q=0", false},
      {"application/json;q=0.000", false},
      {"application/json;q=x", false},
      {"application/jsonx", false},
      {"garbage, application/json", true},
  };
  for (const auto& [accept, json] : cases) {
    std::vector<char> exact(accept.begin(), accept.end());
    EXPECT_EQ(accepts_json(std::string_view(exact.data(), exact.size())), json) << "Accept: " << accept;
  }
}

TEST(ErrorDocument, MakeErrorDocumentPicksTheForm) {
  ErrorDocument json = make_error_document(404, "application/json");
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.body, error_document_json(404));

  ErrorDocument html = make_error_document(404, "");
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(html.body, error_document_html(404));
}

}  // namespace
}  // namespace pelk::web
