// Whole-server tests of the HTTP layer: default documents and headers, routing over the wire,
// static files, HEAD, Expect: 100-continue, and clients that misbehave.

#include "server/server_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

using namespace std::chrono_literals;

class Http : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions options;
    options.env = {{"PELK_HEADER_TIMEOUT", "1"}};
    options.files = {{"static/test-site.css", "body{}"},
                     {"static/test-css/index.html", "<p>css index</p>"},
                     {"static/test-empty/keep.txt", "x"}};
    server_ = new ServerProcess(options);
    // The repository's static files are copied in at start; these join them.
    write_file(server_->working_dir() / "static/.secret", "secret");
    write_file(server_->working_dir() / "static/test-b.css", "b{}");
    write_file(server_->working_dir() / "static/data.unknownext", "?");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* Http::server_ = nullptr;

constexpr const char* kNotFoundJson =
    "{\n  \"error\": {\n    \"code\": 404,\n    \"reason\": \"Not Found\",\n"
    "    \"description\": \"The requested resource could not be found.\"\n  }\n}";

TEST_F(Http, UnmatchedRequestGetsTheDocumentTheAcceptHeaderPrefers) {
  struct Case {
    std::map<std::string, std::string> headers;
    bool json;
  };
  for (const Case& c : {Case{{}, false}, Case{{{"Accept", "text/html"}}, false},
                        Case{{{"Accept", "application/json"}}, true},
                        Case{{{"Accept", "text/html;q=0.5, application/json"}}, true},
                        Case{{{"Accept", "application/json;q=0.5, text/html"}}, false}}) {
    HttpResponse response = server_->get("/nowhere", c.headers);
    EXPECT_EQ(response.status, 404u);
    if (c.json) {
      EXPECT_EQ(response.header("content-type"), "application/json");
      EXPECT_EQ(response.body, kNotFoundJson);
    } else {
      EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(response.body.find("<title>404 Not Found</title>"), std::string::npos);
    }
  }
}

TEST_F(Http, KnownPathWithAnotherMethodIsNotFoundNeverMethodNotAllowed) {
  EXPECT_EQ(server_->request("DELETE", "/api/pkg/foo").status, 404u);
  EXPECT_EQ(server_->request("POST", "/packages").status, 404u);
  EXPECT_EQ(server_->request("PUT", "/static/test-site.css", "x").status, 404u);
}

TEST_F(Http, EveryResponseCarriesTheSecurityAndServerHeaders) {
  for (const char* target : {"/nowhere", "/static/test-site.css", "/api/pkg/x/artifact", "/packages/x/artifacts/abc"}) {
    HttpResponse response = server_->get(target);
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << target;
    EXPECT_EQ(response.header("x-frame-options"), "SAMEORIGIN") << target;
    EXPECT_FALSE(response.has_header("permissions-policy")) << target;
    EXPECT_EQ(response.header("server"), "pelk-server") << target;
    EXPECT_TRUE(response.has_header("date")) << target;
  }
}

TEST(HttpIdent, FalseIdentSendsNoServerHeader) {
  ServerProcess server(with_env({{"PELK_IDENT", "false"}}));
  HttpResponse response = server.get("/api/pkg/x/artifact");
  EXPECT_EQ(response.status, 200u);
  EXPECT_FALSE(response.has_header("server"));
  EXPECT_EQ(response.header("x-frame-options"), "SAMEORIGIN");
}

// The footer of the HTML error page names the `ident` setting, and is empty when it is false;
// both for routed requests and for requests too malformed to route.
TEST(HttpIdent, ErrorPageFooterFollowsIdent) {
  struct Case {
    std::string ident;
    std::string footer;
  };
  for (const Case& c : {Case{"acme <1.0>", "<small>acme &lt;1.0&gt;</small>"}, Case{"false", "<small></small>"}}) {
    ServerProcess server(with_env({{"PELK_IDENT", c.ident}}));
    HttpResponse routed = server.get("/nowhere");
    EXPECT_EQ(routed.status, 404u) << c.ident;
    EXPECT_NE(routed.body.find("<title>404 Not Found</title>"), std::string::npos) << c.ident;
    EXPECT_NE(routed.body.find(c.footer), std::string::npos) << c.ident << ": " << routed.body;
    EXPECT_EQ(routed.body.find("pelk-server"), std::string::npos) << c.ident;

    RawConnection raw(server.port());
    ASSERT_TRUE(raw.send("GARBAGE\r\n\r\n"));
    std::string refused = raw.read_until_close(5s);
    EXPECT_EQ(refused.rfind("HTTP/1.1 400", 0), 0u) << refused;
    EXPECT_NE(refused.find(c.footer), std::string::npos) << c.ident << ": " << refused;

    // The JSON form carries no footer and stays as it was.
    HttpResponse json = server.get("/nowhere", {{"Accept", "application/json"}});
    EXPECT_EQ(json.body, kNotFoundJson) << c.ident;
  }
}

TEST_F(Http, ParametersConvertOverTheWire) {
  HttpResponse detail = server_->get("/packages/foo/artifacts/007");
  EXPECT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.body, "Artifact 7 details for package foo");
  EXPECT_EQ(server_->get("/packages/foo/artifacts/abc").status, 422u);
  EXPECT_EQ(server_->get("/packages/foo/~repo/.hidden").status, 422u);
  HttpResponse search = server_->get("/packages/foo/~repo?q=a+%22b%22");
  EXPECT_EQ(search.body, "Search within foo for Some(\"a \\\"b\\\"\")");
  EXPECT_EQ(server_->get("/packages/a%20b+c/artifacts").body, "Artifacts for package a b+c");
  EXPECT_EQ(server_->get("/api/pkg/anything/artifact").body, "Download artifact");
}

TEST_F(Http, StaticFiles) {
  HttpResponse css = server_->get("/static/test-site.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(server_->get("/static/test-css").body, "<p>css index</p>");
  EXPECT_EQ(server_->get("/static/test-empty").status, 404u);
  EXPECT_EQ(server_->get("/static/a/../test-b.css").body, "b{}");
  EXPECT_EQ(server_->get("/static/.secret").status, 404u);
  EXPECT_EQ(server_->get("/static/%2e%2e/.env").status, 404u);
  HttpResponse unknown = server_->get("/static/data.unknownext");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_FALSE(unknown.has_header("content-type"));
}

TEST_F(Http, StaticFilesAnswerValidatorsAndRanges) {
  std::string large(100 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  write_file(server_->working_dir() / "static/test-large.bin", large);
  // A small file comes from memory, a large one from the file itself: both answer alike.
  for (const auto& [target, content] : std::vector<std::pair<std::string, std::string>>{
           {"/static/test-site.css", "body{}"}, {"/static/test-large.bin", large}}) {
    SCOPED_TRACE(target);
    const std::string size = std::to_string(content.size());
    HttpResponse whole = server_->get(target);
    const std::string etag = whole.header("etag");
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.body, content);
    struct Case {
      std::map<std::string, std::string> headers;
      unsigned status;
      std::string body;
      std::string content_range;
    };
    const std::vector<Case> cases = {
        {{{"Range", "bytes=1-3"}}, 206, content.substr(1, 3), "bytes 1-3/" + size},
        {{{"Range", "bytes=-2"}}, 206, content.substr(content.size() - 2), "bytes " +
             std::to_string(content.size() - 2) + "-" + std::to_string(content.size() - 1) + "/" + size},
        {{{"Range", "bytes=" + size + "-"}}, 416, "", "bytes */" + size},
        {{{"Range", "bytes=0-1,3-4"}}, 200, content, ""},
        {{{"Range", "bytes=x-y"}}, 200, content, ""},
        {{{"If-None-Match", etag}}, 304, "", ""},
        {{{"If-None-Match", "\"older\""}}, 200, content, ""},
    };
    for (const Case& c : cases) {
      HttpResponse answer = server_->get(target, c.headers);
      EXPECT_EQ(answer.status, c.status) << c.headers.begin()->second;
      EXPECT_EQ(answer.body, c.body) << c.headers.begin()->second;
      EXPECT_EQ(answer.header("content-range"), c.content_range) << c.headers.begin()->second;
      EXPECT_EQ(answer.header("etag"), etag);
    }
  }
}

TEST_F(Http, HeadAnswersAsGetWithoutBody) {
  for (const char* target : {"/static/test-site.css", "/api/pkg/x/artifact", "/nowhere"}) {
    HttpResponse get = server_->get(target);
    HttpResponse head = server_->request("HEAD", target);
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.header("content-length"), get.header("content-length")) << target;
    EXPECT_EQ(head.header("content-type"), get.header("content-type")) << target;
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string wire = raw.read_until_close(5s);
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), "") << target;
  }
}

TEST_F(Http, ExpectContinueIsAnswered) {
  RawConnection raw(server_->port());
  ASSERT_TRUE(raw.send("POST /api/pkg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\nExpect: 100-continue\r\n"
                       "Connection: close\r\n\r\n"));
  std::string interim = raw.read_until_close(1500ms);
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(raw.send("{\"name\":"));
}

TEST_F(Http, MalformedRequestLineIsRefusedAndTheServerGoesOn) {
  for (const char* garbage : {"GARBAGE\r\n\r\n", "GET / HTTP/9\r\n\r\n", "GET\x01 / HTTP/1.1\r\n\r\n"}) {
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.send(garbage));
    std::string answer = raw.read_until_close(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  }
  EXPECT_EQ(server_->get("/api/pkg/x/artifact").status, 200u);
}

TEST_F(Http, OversizedHeaderIsRefusedWith431) {
  RawConnection raw(server_->port());
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"));
  std::string answer = raw.read_until_close(5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431", 0), 0u) << answer.substr(0, 100);
}

TEST_F(Http, SlowHeaderIsCutOffWhileOthersAreServed) {
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.send("GET /api/pkg/x/artifact HTTP/1.1\r\n"));
  // Byte by byte, never finishing: the one-second header timeout ends it.
  bool cut_off = false;
  for (int i = 0; i < 40 && !cut_off; ++i) {
    EXPECT_EQ(server_->get("/api/pkg/x/artifact").status, 200u);
    cut_off = !slow.send("X");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut_off || slow.closed_by_peer_within(2s));
}

TEST_F(Http, ThousandIdleConnectionsDoNotBlockOthers) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_EQ(server_->get("/api/pkg/x/artifact").status, 200u);
  EXPECT_EQ(server_->get("/static/test-site.css").status, 200u);
}

TEST_F(Http, ClientVanishingMidBodyLeavesTheServerUp) {
  for (const char* target : {"/api/pkg", "/api/pkg/vanish/push"}) {
    RawConnection raw(server_->port());
    ASSERT_TRUE(raw.send(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" +
                         std::string(1000, '{')));
    raw.close();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->get("/api/pkg/x/artifact").status, 200u);
}

TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection raw(server_->port());
  ASSERT_TRUE(raw.send("GET /api/pkg/a/artifact HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       "GET /api/pkg/b/artifact HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string wire = raw.read_until_close(5s);
  std::size_t first = wire.find("HTTP/1.1 200");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(wire.find("HTTP/1.1 200", first + 1), std::string::npos) << wire;
}

}  // namespace
}  // namespace pelk::test
