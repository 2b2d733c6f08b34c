// What the pages answer beyond their contents: packages not finished yet (no snapshot, no
// Package.toml), the styled error pages of the page routes, the security headers of HTML pages,
// and the directory name as every page's identity.

#include "server/server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace pelk::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// A built package whose configured name differs from its directory, one without Package.toml.
ServerOptions answer_samples() {
  ServerOptions options;
  options.files = {
      {"data/repos/widget-dir/repo/Pelk.toml", "name = \"widget\"\n"},
      {"data/repos/widget-dir/Package.toml", "id = \"w-1\"\n"},
      {"data/repos/widget-dir/repo/data.bin", std::string(5000, 'x')},
      {"data/repos/gadget/repo/Pelk.toml", "name = \"gadget\"\n"},  // no Package.toml: listed, not loadable
  };
  return options;
}

int lines_equal_to(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int count = 0;
  for (std::string current; std::getline(in, current);) count += current == line ? 1 : 0;
  return count;
}

std::string status_heading(unsigned status) {
  return std::to_string(status) + (status == 404 ? ": Not Found</h1>" : ": Unprocessable Entity</h1>");
}

TEST(PageAnswers, UnfinishedPackagesShowWhatIsMissingOnEveryPage) {
  ServerOptions options = answer_samples();
  options.directories = {"data/repos/fresh"};  // just created: no snapshot yet
  ServerProcess server(options);
  struct Case {
    std::string target;
    std::string says;
  };
  const Case cases[] = {
      {"/packages/fresh", "No snapshot yet"},
      {"/packages/fresh/files/", "No snapshot yet"},
      {"/packages/fresh/files/src/a.c", "No snapshot yet"},
      {"/packages/fresh/~repo/x", "No snapshot yet"},
      {"/packages/gadget", "Not built yet"},
      {"/packages/gadget/files/", "Not built yet"},
      {"/packages/gadget/~repo/x", "Not built yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(response.body, HasSubstr("<h2>" + c.says + "</h2>"));
    EXPECT_THAT(response.body, ContainsRegex(R"(/static/pelk\.[0-9a-f]{16}\.css)"));
  }
  EXPECT_THAT(server.get("/packages/fresh").body, HasSubstr("<code>pelk push --name fresh .</code>"));
  EXPECT_THAT(server.get("/packages/gadget").body, HasSubstr("<code>Package.toml</code> is missing"));
  EXPECT_EQ(lines_equal_to(server.stdout_text(), "gadget"), 0);
  // The JSON API keeps its answers for the same states.
  HttpResponse metadata = server.get("/api/pkg/gadget");
  EXPECT_EQ(metadata.status, 404u);
  EXPECT_EQ(metadata.body, "repo with name gadget does not exist");
}

TEST(PageAnswers, ErrorAnswersOfThePagesAreStyledAndTheApiKeepsItsDocuments) {
  ServerProcess server(answer_samples());
  struct Case {
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"/packages/widget-dir/no/such/route", 404},
      {"/packages/widget-dir/raw/missing.c", 404},
      {"/packages/widget-dir/raw/", 404},
      {"/packages/widget-dir/files/a%2Fb", 404},
      {"/packages/widget-dir/~repo/.hidden", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(response.body, ContainsRegex(R"(/static/pelk\.[0-9a-f]{16}\.css)"));
    EXPECT_THAT(response.body, HasSubstr(status_heading(c.status)));
  }
  // A request line too long to read: 431, styled when what was read names a page.
  HttpResponse huge = server.get("/packages?q=" + std::string(64 * 1024, 'x'));
  EXPECT_EQ(huge.status, 431u);
  EXPECT_THAT(huge.body, ContainsRegex(R"(/static/pelk\.[0-9a-f]{16}\.css)"));
  // Outside the pages, and for clients that prefer JSON, the default documents stay.
  HttpResponse nowhere = server.get("/nowhere");
  EXPECT_EQ(nowhere.status, 404u);
  EXPECT_THAT(nowhere.body, HasSubstr("<h1>404: Not Found</h1>"));
  EXPECT_THAT(nowhere.body, Not(HasSubstr("pelk.css")));
  HttpResponse json = server.get("/packages/widget-dir/raw/missing.c", {{"Accept", "application/json"}});
  EXPECT_EQ(json.header("content-type"), "application/json");
}

TEST(PageAnswers, HtmlPagesCarryTheirSecurityPolicies) {
  ServerProcess server(answer_samples());
  for (const std::string target : {"/packages", "/packages/widget-dir", "/packages/widget-dir/files/",
                                   "/packages/widget-dir/files/data.bin", "/packages/nothing-here", "/packages/x/y/z"}) {
    SCOPED_TRACE(target);
    HttpResponse response = server.get(target);
    EXPECT_THAT(response.header("content-type"), HasSubstr("text/html"));
    EXPECT_THAT(response.header("content-security-policy"), HasSubstr("script-src 'self'; style-src 'self'"));
    EXPECT_THAT(response.header("content-security-policy"), HasSubstr("frame-ancestors 'self'"));
    EXPECT_EQ(response.header("referrer-policy"), "same-origin");
    EXPECT_FALSE(response.has_header("permissions-policy"));
  }
  EXPECT_EQ(server.get("/packages/widget-dir/raw/data.bin").header("content-security-policy"),
            "default-src 'none'; sandbox");
  EXPECT_FALSE(server.get("/api/pkg").has_header("content-security-policy"));
}

TEST(PageAnswers, IdentityIsTheDirectoryName) {
  ServerOptions options;
  options.files = {
      {"data/repos/tools/repo/Pelk.toml", "name = \"tools\"\n"},
      {"data/repos/tools/Package.toml", "id = \"t\"\n"},
      {"data/repos/app-x/repo/Pelk.toml", "name = \"tools\"\n"},
      {"data/repos/app-x/Package.toml", "id = \"x\"\n"},
      {"data/repos/app-x/repo/src/a.c", "int a;\n"},
  };
  ServerProcess server(options);
  const std::string list = server.get("/packages").body;
  EXPECT_LT(list.find(">app-x</a>"), list.find(">tools</a>"));  // sorted by directory
  EXPECT_THAT(list, HasSubstr("<a href=\"/packages/app-x\">app-x</a></h2>\n          <p class=\"config-name\">Configured name: <code>tools</code></p>"));
  const std::string searched = server.get("/packages?q=app").body;
  EXPECT_THAT(searched, HasSubstr(">app-x</a>"));
  EXPECT_THAT(searched, Not(HasSubstr(">tools</a>")));
  struct Case {
    std::string target;
    std::string shows;
  };
  const Case cases[] = {
      {"/packages/app-x", "<h1 dir=\"auto\">app-x</h1>"},
      {"/packages/app-x/files/", "<title>/ · app-x · pelk</title>"},
      {"/packages/app-x/files/src/a.c", "<li><a href=\"/packages/app-x\">app-x</a></li>"},
      {"/packages/app-x/~repo/src", "<h1>app-x repository</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string body = server.get(c.target).body;
    EXPECT_THAT(body, HasSubstr(c.shows));
    EXPECT_THAT(body, HasSubstr("Configured name: <code>tools</code>"));
    EXPECT_THAT(body, Not(HasSubstr("/packages/tools")));
  }
}

}  // namespace
}  // namespace pelk::test
