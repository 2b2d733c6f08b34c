// Whole-server tests of the check before routing: Host names the server does not answer to get
// 421, and requests that can change data get 403 when a browser says they come from another site.
// Requests as browsers send them (Origin, Sec-Fetch-Site, Content-Type: text/plain to avoid a
// preflight) stand beside those of curl and scripts, which send neither.

#include "server/server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

using Headers = std::map<std::string, std::string>;

struct SiteCase {
  std::string what;
  std::string method;
  std::string target;
  // "{self}" stands for 127.0.0.1:PORT, "{port}" for PORT; Host is "{self}" unless given, as
  // browsers and curl send it.
  Headers headers;
  unsigned status;
  std::string says;  // in the body of a refusal
};

std::string filled(std::string text, std::uint16_t port) {
  for (auto [mark, value] : {std::pair{std::string{"{self}"}, "127.0.0.1:" + std::to_string(port)},
                             std::pair{std::string{"{port}"}, std::to_string(port)}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  return text;
}

// One server with the default settings (listening on 127.0.0.1) for the whole table: each create
// names a package of its own, so the cases cannot disturb each other.
TEST(SiteCheckServer, BrowserRequestsFromOtherSitesAndOtherHostsAreRefused) {
  ServerOptions options;
  options.directories = {"data/repos/target"};
  ServerProcess server(options);
  const std::string evil = "http://evil.example";
  const std::vector<SiteCase> cases = {
      // Clients that are not browsers send neither Origin nor Sec-Fetch-Site.
      {"curl", "POST", "/api/pkg", {}, 200, ""},
      {"the server's own page", "POST", "/api/pkg",
       {{"Origin", "http://{self}"}, {"Sec-Fetch-Site", "same-origin"}}, 200, ""},
      {"the own host behind a TLS proxy", "POST", "/api/pkg", {{"Origin", "https://{self}"}}, 200, ""},
      {"a typed-in request", "POST", "/api/pkg", {{"Sec-Fetch-Site", "none"}}, 200, ""},
      {"the own host in capitals", "POST", "/api/pkg",
       {{"Host", "LOCALHOST:{port}"}, {"Origin", "http://localhost:{port}"}}, 200, ""},
      {"a page of another site", "POST", "/api/pkg",
       {{"Origin", evil}, {"Content-Type", "text/plain"}, {"Sec-Fetch-Site", "cross-site"}}, 403, "another site"},
      {"Origin alone", "POST", "/api/pkg", {{"Origin", evil}}, 403, "Origin: \"http://evil.example\""},
      {"an opaque origin", "POST", "/api/pkg", {{"Origin", "null"}}, 403, "unknown or hidden origin"},
      {"another port of this host", "POST", "/api/pkg", {{"Origin", "http://127.0.0.1:1"}}, 403, "another site"},
      {"another name of this host", "POST", "/api/pkg", {{"Origin", "http://localhost:{port}"}}, 403,
       "another site"},
      {"the default port for a Host with a port", "POST", "/api/pkg", {{"Origin", "http://127.0.0.1"}}, 403,
       "another site"},
      {"Sec-Fetch-Site cross-site alone", "POST", "/api/pkg", {{"Sec-Fetch-Site", "cross-site"}}, 403,
       "Sec-Fetch-Site: \"cross-site\""},
      {"Sec-Fetch-Site same-site alone", "POST", "/api/pkg", {{"Sec-Fetch-Site", "same-site"}}, 403,
       "another site"},
      {"the own Origin, but the browser says cross-site", "POST", "/api/pkg",
       {{"Origin", "http://{self}"}, {"Sec-Fetch-Site", "cross-site"}}, 403, "another site"},
      {"a push from another site", "POST", "/api/pkg/target/push",
       {{"Origin", evil}, {"Content-Type", "text/plain"}}, 403, "another site"},
      {"another method from another site", "PUT", "/api/pkg", {{"Origin", evil}}, 403, "another site"},
      // A name of the attacker's own that resolves to 127.0.0.1: its Origin matches its Host.
      {"DNS rebinding, a write", "POST", "/api/pkg",
       {{"Host", "rebind.evil.example:{port}"}, {"Origin", "http://rebind.evil.example:{port}"}}, 421,
       "does not answer to the host \"rebind.evil.example:"},
      {"DNS rebinding, a read", "GET", "/api/pkg", {{"Host", "rebind.evil.example:{port}"}}, 421, "allowed_hosts"},
      {"a Host that is no host name", "GET", "/packages", {{"Host", "x;rm -rf ~"}}, 421, "allowed_hosts"},
      // Reads change nothing: a page of another site may link to or embed them.
      {"a read from another site", "GET", "/api/pkg", {{"Origin", evil}, {"Sec-Fetch-Site", "cross-site"}}, 200,
       ""},
      {"the IPv6 loopback", "GET", "/api/pkg", {{"Host", "[::1]:{port}"}}, 200, ""},
  };
  int number = 0;
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers{{"Host", filled("{self}", server.port())}};
    for (const auto& [name, value] : c.headers) headers[name] = filled(value, server.port());
    const std::string package = "made-" + std::to_string(++number);
    const bool creates = c.method == "POST" && c.target == "/api/pkg";
    HttpResponse response =
        server.request(c.method, c.target, creates ? "{\"name\":\"" + package + "\"}" : "not an archive", headers);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403 || c.status == 421) {
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_THAT(response.body, HasSubstr(c.says));
    }
    if (creates) {
      EXPECT_EQ(fs::is_directory(server.data_dir() / "repos" / package), c.status == 200);
    }
  }
  // The refused push never reached the store; the same push from curl does (and fails on its body).
  EXPECT_FALSE(fs::exists(server.data_dir() / "repos/target/upload.tar.gz"));
  EXPECT_EQ(server.request("POST", "/api/pkg/target/push", "not an archive").status, 500u);
}

// The operator's list replaces the default: listed names with any port, and only them.
TEST(SiteCheckServer, AllowedHostsNamesTheHostsAnswered) {
  ServerProcess server(with_env({{"PELK_ALLOWED_HOSTS", R"(["pkgs.example", "[::1]"])"}}));
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"pkgs.example", 200}, {"pkgs.example:8443", 200}, {"PKGS.example.", 200}, {"[::1]:80", 200},
      {"127.0.0.1", 421},    {"localhost:8000", 421},    {"other.example", 421}, {"pkgs.example.evil", 421},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(server.get("/healthz", {{"Host", host}}).status, status);
  }
  EXPECT_THAT(server.stdout_text(), HasSubstr("allowed_hosts: [pkgs.example, ::1] (from PELK_ALLOWED_HOSTS)"));
}

}  // namespace
}  // namespace pelk::test
