// The page routes of the running server: package list and search, package page, file view and
// the plain-text routes, with the line the package page writes to standard output.

#include "server/server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sample packages under ./data/repos of the server's working directory.
std::map<std::string, std::string> sample_packages() {
  return {
      {"data/repos/widget-dir/repo/Pelk.toml",
       "name = \"widget\"\ndescription = \"Drawing <b>toolkit</b>\"\nremote_url = \"https://example.com/w.git\"\n"},
      {"data/repos/widget-dir/Package.toml", "id = \"w-1\"\nlatest_build_status = \"success\"\n"},
      {"data/repos/widget-dir/repo/data.bin", std::string(5000, 'x')},
      {"data/repos/gadget/repo/Pelk.toml", "name = \"gadget\"\n"},  // no Package.toml: listed, not loadable
      {"data/repos/loose-file", "not a package"},
  };
}

ServerOptions with_samples() {
  ServerOptions options;
  options.files = sample_packages();
  return options;
}

int count_lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int count = 0;
  for (std::string current; std::getline(in, current);) count += current == line ? 1 : 0;
  return count;
}

TEST(PagesServer, PackageListShowsEveryConfiguredPackageEscaped) {
  ServerProcess server(with_samples());
  HttpResponse response = server.get("/packages");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(response.body, HasSubstr(">widget</a>"));
  EXPECT_THAT(response.body, HasSubstr(">gadget</a>"));
  EXPECT_THAT(response.body, HasSubstr("Drawing &lt;b&gt;toolkit&lt;/b&gt;"));
  EXPECT_THAT(response.body, Not(HasSubstr("<b>toolkit")));
  EXPECT_THAT(response.body, Not(HasSubstr("loose-file")));
  EXPECT_THAT(server.stdout_text(), HasSubstr("Error: Drawing <b>toolkit</b>\n"));
}

TEST(PagesServer, SearchFiltersAndKeepsTheQuery) {
  ServerProcess server(with_samples());
  struct Case {
    std::string target;
    bool widget;
    bool gadget;
    std::string echoed;
  };
  const Case cases[] = {
      {"/packages?q=", true, true, "value=\"\""},
      {"/packages?q=toolkit", true, false, "value=\"toolkit\""},
      {"/packages?q=Toolkit", false, false, "value=\"Toolkit\""},
      {"/packages?q=adg&q=widget", false, true, "value=\"adg\""},
      {"/packages?q=%22%3E%3Cx", false, false, "value=\"&quot;&gt;&lt;x\""},
      {"/packages?q=get+", false, false, "value=\"get \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.find(">widget</a>") != std::string::npos, c.widget);
    EXPECT_EQ(response.body.find(">gadget</a>") != std::string::npos, c.gadget);
    EXPECT_THAT(response.body, HasSubstr(c.echoed));
  }
}

TEST(PagesServer, BrokenConfigurationFailsTheWholeList) {
  ServerOptions options = with_samples();
  options.files["data/repos/broken/repo/Pelk.toml"] = "description = \"no name\"\n";
  ServerProcess server(options);
  HttpResponse response = server.get("/packages");
  EXPECT_EQ(response.status, 500u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_THAT(server.stdout_text(), HasSubstr("Warning: failed to parse config file: "));
}

TEST(PagesServer, MissingReposDirectoryAnswers500) {
  ServerProcess server;
  HttpResponse response = server.get("/packages");
  EXPECT_EQ(response.status, 500u);
  EXPECT_THAT(server.stdout_text(),
              HasSubstr("Warning: failed to read repos directory: No such file or directory (os error 2)\n"));
}

TEST(PagesServer, PackagePageShowsThePackageAndWritesItsConfiguredName) {
  ServerProcess server(with_samples());
  HttpResponse first = server.get("/packages/widget-dir");
  HttpResponse second = server.get("/packages/widget-dir");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(first.body, HasSubstr("<h1>widget</h1>"));
  EXPECT_THAT(first.body, HasSubstr("w-1"));
  EXPECT_THAT(first.body, HasSubstr("data-status=\"success\""));
  EXPECT_THAT(first.body, HasSubstr("<data class=\"size\" value=\"5000\">5000 B</data>"));
  EXPECT_THAT(first.body, HasSubstr("data-remote-url=\"https://example.com/w.git\""));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(count_lines(server.stdout_text(), "widget"), 2);
}

TEST(PagesServer, PackageWithoutMetadataAnswers500AndWritesNoLine) {
  ServerProcess server(with_samples());
  for (const std::string target : {"/packages/gadget", "/packages/nothing-here", "/packages/..%2Fetc"}) {
    SCOPED_TRACE(target);
    HttpResponse response = server.get(target);
    EXPECT_EQ(response.status, 500u);
    EXPECT_TRUE(response.body.empty());
  }
  EXPECT_EQ(count_lines(server.stdout_text(), "gadget"), 0);
}

TEST(PagesServer, FileViewRendersThePackageForAnyAcceptedPath) {
  ServerProcess server(with_samples());
  for (const std::string path : {"data.bin", "missing/file.c", "a/../../b"}) {
    SCOPED_TRACE(path);
    HttpResponse response = server.get("/packages/widget-dir/~repo/" + path);
    EXPECT_EQ(response.status, 200u);
    EXPECT_THAT(response.body, HasSubstr("widget repository"));
  }
  EXPECT_EQ(server.get("/packages/widget-dir/~repo/.hidden").status, 422u);
  EXPECT_EQ(server.get("/packages/gadget/~repo/x").status, 500u);
}

TEST(PagesServer, TemplateSetWithoutFileStillServesTheOtherPages) {
  ServerOptions options = with_samples();
  options.with_assets = false;
  options.directories = {"static"};
  for (const char* name : {"packages.html.mustache", "package_home.html.mustache"}) {
    options.files[std::string("templates/") + name] = read_file(source_path("templates") / name);
  }
  ServerProcess server(options);
  EXPECT_EQ(server.get("/packages").status, 200u);
  EXPECT_EQ(server.get("/packages/widget-dir").status, 200u);
  HttpResponse file = server.get("/packages/widget-dir/~repo/data.bin");
  EXPECT_EQ(file.status, 500u);
  EXPECT_THAT(server.stdout_text(), HasSubstr("Error: Template 'file' does not exist.\n"));
}

TEST(PagesServer, PlainTextRoutesAnswerFromTheRequest) {
  ServerProcess server;  // no data at all
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/packages/foo/~repo", "Search within foo for None"},
      {"/packages/foo/~repo?q=", "Search within foo for Some(\"\")"},
      {"/packages/foo/~repo?q=say+%22hi%22%0A%E2%80%8B", "Search within foo for Some(\"say \\\"hi\\\"\\n\\u{200b}\")"},
      {"/packages/a%20b+c/~repo?q=caf%C3%A9", "Search within a b+c for Some(\"caf\xc3\xa9\")"},
      {"/packages/foo/artifacts", "Artifacts for package foo"},
      {"/packages/foo/artifacts/007", "Artifact 7 details for package foo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
  }
}

}  // namespace
}  // namespace pelk::test
