// The page routes of the running server: package list and search, package page, file view and
// the plain-text routes, with the line the package page writes to standard output.

#include "server/server_process.h"
#include "support/gunzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::ContainsRegex;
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
  EXPECT_THAT(response.body, HasSubstr(">widget-dir</a></h2>\n          <p class=\"config-name\">Configured name: <code>widget</code></p>"));
  EXPECT_THAT(response.body, HasSubstr(">gadget</a></h2>"));
  EXPECT_THAT(response.body, Not(HasSubstr("<code>gadget</code>")));  // the same name: no label
  EXPECT_THAT(response.body, HasSubstr("Drawing &lt;b&gt;toolkit&lt;/b&gt;"));
  EXPECT_THAT(response.body, Not(HasSubstr("<b>toolkit")));
  EXPECT_THAT(response.body, Not(HasSubstr("loose-file")));
  EXPECT_THAT(server.stdout_text(), Not(HasSubstr("toolkit")));  // descriptions are debug lines
}

// Outside text and unknown paths cannot fill the log: at the default level a list of huge
// descriptions and many 404s write nothing, and at debug level each description is a short line.
TEST(PagesServer, ListsAndUnknownPathsCannotFloodTheLog) {
  ServerOptions options = with_samples();
  for (int i = 0; i < 4; ++i) {
    options.files["data/repos/big-" + std::to_string(i) + "/repo/Pelk.toml"] =
        "name = \"big\"\ndescription = \"" + std::string(512 * 1024, 'd') + "\"\n";
  }
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "default");
    if (debug) options.env["PELK_LOG_LEVEL"] = "debug";
    ServerProcess server(options);
    const std::size_t before = server.stdout_text().size();
    EXPECT_EQ(server.get("/packages?q=zzz").status, 200u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(server.get("/nowhere/" + std::to_string(i)).status, 404u);
    const std::string written = server.stdout_text().substr(before);
    EXPECT_THAT(written, Not(HasSubstr("Error: ")));
    if (debug) {
      EXPECT_THAT(written, HasSubstr("listed big-0: " + std::string(80, 'd') + "... (524288 bytes)\n"));
      EXPECT_LT(written.size(), 64u * 1024);
    } else {
      EXPECT_LT(written.size(), 1024u) << written.substr(0, 1024);
    }
  }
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
      {"/packages?q=Toolkit", true, false, "value=\"Toolkit\""},
      {"/packages?q=GADGET", false, true, "value=\"GADGET\""},
      {"/packages?q=+gadget+", false, true, "value=\" gadget \""},
      {"/packages?q=drawing+widget", true, false, "value=\"drawing widget\""},
      {"/packages?q=drawing+gadget", false, false, "value=\"drawing gadget\""},
      {"/packages?q=adg&q=widget", false, true, "value=\"adg\""},
      {"/packages?q=%22%3E%3Cx", false, false, "value=\"&quot;&gt;&lt;x\""},
      {"/packages?q=get+", true, true, "value=\"get \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body.find(">widget-dir</a>") != std::string::npos, c.widget);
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
  EXPECT_THAT(response.body, HasSubstr("<h1>500: Internal Server Error</h1>"));
  EXPECT_THAT(response.body, ContainsRegex(R"(/static/pelk\.[0-9a-f]{16}\.css)"));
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
  EXPECT_THAT(first.body, HasSubstr("<title>widget-dir · pelk</title>"));
  EXPECT_THAT(first.body, HasSubstr("<h1 dir=\"auto\">widget-dir</h1>\n      <p class=\"config-name\">Configured name: <code>widget</code></p>"));
  EXPECT_THAT(first.body, HasSubstr("w-1"));
  EXPECT_THAT(first.body, HasSubstr("data-status=\"success\""));
  EXPECT_THAT(first.body, HasSubstr("<data class=\"size\" value=\"5000\" title=\"5000 bytes\">4.9 KiB</data>"));
  EXPECT_THAT(first.body, HasSubstr("data-remote-url=\"https://example.com/w.git\""));
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(count_lines(server.stdout_text(), "widget"), 2);
}

TEST(PagesServer, MissingPackageAnswersAStyled404WithALinkBack) {
  ServerProcess server(with_samples());
  for (const std::string target : {"/packages/nothing-here", "/packages/..%2Fetc", "/packages/loose-file"}) {
    SCOPED_TRACE(target);
    HttpResponse response = server.get(target);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(response.body, HasSubstr("There is no package named <code>"));
    EXPECT_THAT(response.body, HasSubstr("<a class=\"button\" href=\"/packages\">All packages</a>"));
  }
  EXPECT_THAT(server.get("/packages/..%2Fetc").body, HasSubstr("<code>../etc</code>"));
}

TEST(PagesServer, FileViewRendersThePackageForAnyAcceptedPath) {
  ServerProcess server(with_samples());
  for (const std::string path : {"data.bin", "missing/file.c", "a/../../b"}) {
    SCOPED_TRACE(path);
    HttpResponse response = server.get("/packages/widget-dir/~repo/" + path);
    EXPECT_EQ(response.status, 200u);
    EXPECT_THAT(response.body, HasSubstr("widget-dir repository"));
  }
  EXPECT_EQ(server.get("/packages/widget-dir/~repo/.hidden").status, 422u);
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
    std::string files;  // the file browser the Link header points on to
  };
  const Case cases[] = {
      {"/packages/foo/~repo", "Search within foo for None", "/packages/foo/files/"},
      {"/packages/foo/~repo?q=", "Search within foo for Some(\"\")", "/packages/foo/files/"},
      {"/packages/foo/~repo?q=say+%22hi%22%0A%E2%80%8B", "Search within foo for Some(\"say \\\"hi\\\"\\n\\u{200b}\")", "/packages/foo/files/"},
      {"/packages/a%20b+c/~repo?q=caf%C3%A9", "Search within a b+c for Some(\"caf\xc3\xa9\")", "/packages/a%20b%2Bc/files/"},
      {"/packages/foo/artifacts", "Artifacts for package foo", "/packages/foo/files/"},
      {"/packages/foo/artifacts/007", "Artifact 7 details for package foo", "/packages/foo/files/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("link"), "<" + c.files + ">; rel=\"alternate\"; type=\"text/html\"");
  }
}

TEST(PagesServer, RootRedirectsToThePackageList) {
  ServerProcess server;
  HttpResponse response = server.get("/");
  EXPECT_EQ(response.status, 302u);
  EXPECT_EQ(response.header("location"), "/packages");
}

// Packages whose configured names differ from their directories, with and without builds.
ServerOptions listed_samples(int extra_packages = 0) {
  ServerOptions options;
  auto add = [&](const std::string& directory, const std::string& name, const std::string& meta) {
    options.files["data/repos/" + directory + "/repo/Pelk.toml"] = "name = \"" + name + "\"\n";
    if (!meta.empty()) options.files["data/repos/" + directory + "/Package.toml"] = meta;
  };
  add("b-dir", "bravo", "id = \"b\"\nlatest_build_date = \"2024-03-01T00:00:00Z\"\nlatest_build_status = \"failed\"\n");
  add("a-dir", "alpha", "id = \"a\"\nlatest_build_date = \"2024-01-01T00:00:00Z\"\nlatest_build_status = \"success\"\n");
  add("c-dir", "charlie", "id = \"c\"\n");
  add("d-dir", "delta", "");  // no Package.toml at all
  for (int i = 0; i < extra_packages; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d", i);
    add(name, name, "");
  }
  return options;
}

TEST(PagesServer, PackageListShowsBuildsAndLinksDirectories) {
  ServerProcess server(listed_samples());
  HttpResponse response = server.get("/packages");
  ASSERT_EQ(response.status, 200u);
  const std::string& body = response.body;
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/a-dir\">a-dir</a></h2>\n          <p class=\"config-name\">Configured name: <code>alpha</code></p>"));
  EXPECT_THAT(body, HasSubstr("<span class=\"badge\" data-status=\"failed\">failed</span> Last build "
                              "<time datetime=\"2024-03-01T00:00:00Z\" title=\"2024-03-01 00:00 UTC\">2024-03-01 00:00 UTC</time>"));
  EXPECT_THAT(body, HasSubstr("<span class=\"badge\" data-status=\"success\">success</span> Built "
                              "<time datetime=\"2024-01-01T00:00:00Z\" title=\"2024-01-01 00:00 UTC\">2024-01-01 00:00 UTC</time>"));
  EXPECT_THAT(body, HasSubstr("<code>delta</code></p>\n          <span class=\"updated\">Never built</span>"));
  EXPECT_THAT(body, HasSubstr("<code>charlie</code></p>\n          <span class=\"updated\">Never built</span>"));
  EXPECT_THAT(body, Not(HasSubstr("Updated 0:00")));
  EXPECT_THAT(body, HasSubstr(">4 packages</p>"));
}

// Dates that are times show as <time> in UTC (the script makes them relative); other text as it
// is written, sorted after every time.
TEST(PagesServer, BuildDatesShowAsTimesAndOtherTextAsWritten) {
  ServerOptions options;
  auto add = [&](const std::string& directory, const std::string& meta) {
    options.files["data/repos/" + directory + "/repo/Pelk.toml"] = "name = \"" + directory + "\"\n";
    options.files["data/repos/" + directory + "/Package.toml"] = "id = \"" + directory + "\"\n" + meta;
  };
  add("zoned", "latest_build_date = \"2024-05-01T12:00:00+02:00\"\nlatest_build_status = \"success\"\n");
  add("words", "latest_build_date = \"last tuesday\"\nlatest_build_status = \"failed\"\n");
  add("older", "latest_build_date = \"2023-12-31\"\nlatest_build_status = \"Passed\"\n");
  ServerProcess server(options);

  HttpResponse list = server.get("/packages?sort=date");
  ASSERT_EQ(list.status, 200u);
  EXPECT_THAT(list.body, HasSubstr("success</span> Built <time datetime=\"2024-05-01T10:00:00Z\" "
                                   "title=\"2024-05-01 10:00 UTC\">2024-05-01 10:00 UTC</time>"));
  EXPECT_THAT(list.body, HasSubstr("Passed</span> Built <time datetime=\"2023-12-31T00:00:00Z\""));
  EXPECT_THAT(list.body, HasSubstr("failed</span> Last build last tuesday</span>"));
  const std::size_t zoned = list.body.find(">zoned</a>");
  const std::size_t older = list.body.find(">older</a>");
  const std::size_t words = list.body.find(">words</a>");
  ASSERT_NE(words, std::string::npos);
  EXPECT_LT(zoned, older);
  EXPECT_LT(older, words);

  HttpResponse page = server.get("/packages/zoned");
  ASSERT_EQ(page.status, 200u);
  EXPECT_THAT(page.body, HasSubstr("<dd><time datetime=\"2024-05-01T10:00:00Z\" title=\"2024-05-01 10:00 UTC\">"));
  EXPECT_THAT(page.body, ::testing::ContainsRegex("<dt>Pushed</dt>\\s*<dd><time datetime=\"20[0-9-]+T[0-9:]+Z\""));
  EXPECT_THAT(server.get("/packages/words").body, HasSubstr("<dd>last tuesday</dd>"));
}

TEST(PagesServer, PackageListSortsByNameOrLatestBuild) {
  ServerProcess server(listed_samples());
  struct Case {
    std::string target;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"/packages", {"a-dir", "b-dir", "c-dir", "d-dir"}},
      {"/packages?sort=name", {"a-dir", "b-dir", "c-dir", "d-dir"}},
      {"/packages?sort=date", {"b-dir", "a-dir", "c-dir", "d-dir"}},  // never built last, by name
      {"/packages?sort=bogus", {"a-dir", "b-dir", "c-dir", "d-dir"}},
      {"/packages?sort=date&q=a", {"b-dir", "a-dir", "c-dir", "d-dir"}},
      {"/packages?q=D", {"d-dir", "a-dir", "b-dir", "c-dir"}},  // the name that starts so first
      {"/packages?q=DIR+a", {"a-dir", "b-dir", "c-dir", "d-dir"}},  // words in different fields
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    std::size_t previous = 0;
    for (const std::string& name : c.order) {
      std::size_t at = response.body.find(">" + name + "</a>");
      ASSERT_NE(at, std::string::npos) << name;
      EXPECT_GT(at, previous) << name;
      previous = at;
    }
  }
}

// A package is known by its directory: a configured name that repeats another package's never
// makes it pass for that package, and search finds it by its directory name too.
TEST(PagesServer, PackageListComesInPagesOfAHundred) {
  ServerProcess server(listed_samples(246));  // 250 packages
  struct Case {
    std::string target;
    std::string first;  // first and last names on the page
    std::string last;
    bool previous;
    bool next;
    std::string position;
  };
  const Case cases[] = {
      {"/packages", "a-dir", "p095", false, true, "Page 1 of 3 · 1–100 of 250"},
      {"/packages?page=2", "p096", "p195", true, true, "Page 2 of 3 · 101–200 of 250"},
      {"/packages?page=3", "p196", "p245", true, false, "Page 3 of 3 · 201–250 of 250"},
      {"/packages?page=99", "p196", "p245", true, false, "Page 3 of 3"},  // past the end: the last
      {"/packages?page=0", "a-dir", "p095", false, true, "Page 1 of 3"},
      {"/packages?page=x", "a-dir", "p095", false, true, "Page 1 of 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server.get(c.target);
    ASSERT_EQ(response.status, 200u);
    EXPECT_THAT(response.body, HasSubstr(">250 packages</p>"));
    EXPECT_THAT(response.body, HasSubstr(c.position));
    EXPECT_THAT(response.body, HasSubstr(">" + c.first + "</a>"));
    EXPECT_THAT(response.body, HasSubstr(">" + c.last + "</a>"));
    std::size_t cards = 0;
    for (std::size_t at = 0; (at = response.body.find("class=\"package-card\"", at)) != std::string::npos; ++at) ++cards;
    EXPECT_EQ(cards, c.first == "p196" ? 50u : 100u);
    EXPECT_EQ(response.body.find("rel=\"prev\"") != std::string::npos, c.previous);
    EXPECT_EQ(response.body.find("rel=\"next\"") != std::string::npos, c.next);
    // Every page is a number to follow; the one shown is marked.
    const std::string current = c.position.substr(5, 1);
    EXPECT_THAT(response.body, HasSubstr("aria-label=\"Page " + current + "\" aria-current=\"page\">" + current + "</a>"));
    for (const char* number : {"1", "2", "3"}) {
      EXPECT_THAT(response.body, HasSubstr("aria-label=\"Page " + std::string(number) + "\"")) << number;
    }
  }
  HttpResponse second = server.get("/packages?sort=date&q=p&page=2");
  EXPECT_THAT(second.body, HasSubstr("href=\"/packages?q=p&amp;sort=date&amp;page=3\""));
  EXPECT_THAT(second.body, HasSubstr("href=\"/packages?q=p&amp;sort=date\""));  // page 1 needs no number
}

// A package with a README, a binary and a few files, for the package page.
ServerOptions package_page_samples(const std::string& readme_name, const std::string& readme) {
  ServerOptions options;
  options.files = {
      {"data/repos/tool-dir/Package.toml", "id = \"t-1\"\n"},
      {"data/repos/tool-dir/repo/Pelk.toml",
       "name = \"tool\"\nbinaries = [{ name = \"tool\", path = \"./bin/tool run\" },"
       " { name = \"gone\", path = \"bin/gone\" }, { name = \"out\", path = \"../Package.toml\" }]\n"},
      {"data/repos/tool-dir/repo/bin/tool run", std::string(2048, 'x')},
      {"data/repos/tool-dir/repo/" + readme_name, readme},
  };
  return options;
}

// GET with a Host header of the test's own (the test client always sends 127.0.0.1).
HttpResponse get_with_host(const ServerProcess& server, const std::string& target, const std::string& host) {
  RawConnection connection(server.port());
  EXPECT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
  return parse_http_response(connection.read_until_close(std::chrono::seconds(10)));
}

// Pages go gzip-compressed to clients that take it and decompress to the very page others get;
// the answer says it varies by Accept-Encoding, and HEAD announces the compressed length.
TEST(PagesServer, PagesAreCompressedForClientsThatTakeGzip) {
  ServerProcess server(package_page_samples("README.md", "# Tool\n"));
  for (const std::string target : {"/packages", "/packages/tool-dir", "/packages/tool-dir/files/", "/packages/nope"}) {
    SCOPED_TRACE(target);
    HttpResponse plain = server.get(target);
    HttpResponse compressed = server.get(target, {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(compressed.status, plain.status);
    EXPECT_EQ(plain.header("content-encoding"), "");
    EXPECT_EQ(compressed.header("content-encoding"), "gzip");
    EXPECT_EQ(compressed.header("vary"), "Accept-Encoding");
    EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
    EXPECT_LT(compressed.body.size(), plain.body.size());
    EXPECT_EQ(gunzip(compressed.body), plain.body);

    HttpResponse head = server.request("HEAD", target, {}, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(head.header("content-length"), std::to_string(compressed.body.size()));
  }
}

// A kept package page is kept as it was sent: compressed for clients that take gzip, plain for
// the others, each served to its own kind of client only.
TEST(PagesServer, KeptPackagePagesKeepEachEncodingApart) {
  ServerProcess server(package_page_samples("README.md", "# Tool\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // only settled files are kept
  const std::string plain = server.get("/packages/tool-dir").body;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpResponse compressed = server.get("/packages/tool-dir", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(compressed.header("content-encoding"), "gzip");
    EXPECT_EQ(gunzip(compressed.body), plain);
    HttpResponse again = server.get("/packages/tool-dir");
    EXPECT_EQ(again.header("content-encoding"), "");
    EXPECT_EQ(again.body, plain);
  }
}

TEST(PagesServer, CompressionCanBeTurnedOff) {
  ServerOptions options = package_page_samples("README.md", "# Tool\n");
  options.env["PELK_COMPRESS"] = "false";
  ServerProcess server(options);
  HttpResponse response = server.get("/packages/tool-dir", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-encoding"), "");
  EXPECT_THAT(response.body, HasSubstr("<h1 id=\"user-content-tool\">Tool</h1>"));
}

// Any host is allowed here: the pages themselves must cope with whatever Host a proxy passes on.
ServerOptions any_host(ServerOptions options) {
  options.env["PELK_ALLOWED_HOSTS"] = "[\"*\"]";
  return options;
}

TEST(PagesServer, PackagePageOffersThePullTheFilesAndTheBinaries) {
  ServerProcess server(any_host(package_page_samples("README.md", "# Tool\n")));
  HttpResponse response = get_with_host(server, "/packages/tool-dir", "pkgs.example:8080");
  ASSERT_EQ(response.status, 200u);
  const std::string& body = response.body;
  EXPECT_THAT(body, HasSubstr("<code id=\"pull-command\">curl -o tool-dir.tar.gz "
                              "http://pkgs.example:8080/api/pkg/tool-dir/pull</code>"));
  EXPECT_THAT(body, HasSubstr("href=\"/api/pkg/tool-dir/pull\" download=\"tool-dir.tar.gz\""));
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/tool-dir/files/bin/tool%20run\"><code>./bin/tool run</code></a>"));
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/tool-dir/files/bin\">bin</a>"));
  // Paths the snapshot lacks, or that would lead out of it, are not links.
  EXPECT_THAT(body, HasSubstr("<strong>gone</strong> <code>bin/gone</code> <span class=\"none\">not in this snapshot</span>"));
  EXPECT_THAT(body, HasSubstr("<strong>out</strong> <code>../Package.toml</code> <span class=\"none\">not in this snapshot</span>"));
  EXPECT_THAT(body, HasSubstr("3 files, <data class=\"size\" value=\"2207\">2.2 KiB</data>"));
  EXPECT_THAT(body, Not(HasSubstr("/artifacts")));

  // A Host header that a shell would read as more than a host is not repeated.
  HttpResponse hostile = get_with_host(server, "/packages/tool-dir", "x;rm -rf ~");
  EXPECT_THAT(hostile.body, HasSubstr("curl -o tool-dir.tar.gz http://localhost/api/pkg/tool-dir/pull"));
  EXPECT_THAT(hostile.body, Not(HasSubstr("rm -rf")));
}

TEST(PagesServer, ReadmeIsFoundWhateverItsLetterCase) {
  struct Case {
    std::string file_name;
    std::string content;
    std::string shows;
    std::string script;  // the grammar the page loads, when the README has code in a named language
  };
  const Case cases[] = {
      {"README.md", "# Title\n\nSome *text*.\n", "<h1 id=\"user-content-title\">Title</h1>\n<p>Some <em>text</em>.</p>", ""},
      {"readme.MD", "Hello **there**\n", "<p>Hello <strong>there</strong></p>", ""},
      {"README.markdown", "```c\nint x;\n```\n", "<pre><code class=\"language-c\">int x;\n</code></pre>", "/static/vendor/languages/cpp.min."},
      {"ReadMe", "plain <text>\n", "<pre class=\"readme-text\" dir=\"auto\">plain &lt;text&gt;\n</pre>", ""},
      {"README.TXT", "* not a list\n", "<pre class=\"readme-text\" dir=\"auto\">* not a list\n</pre>", ""},
      {"README.rst", "Title\n=====\n", "<pre class=\"readme-text\" dir=\"auto\">Title\n=====\n</pre>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    ServerProcess server(package_page_samples(c.file_name, c.content));
    HttpResponse response = server.get("/packages/tool-dir");
    ASSERT_EQ(response.status, 200u);
    EXPECT_THAT(response.body, HasSubstr(c.shows));
    EXPECT_THAT(response.body, HasSubstr(">" + c.file_name + "</a></h2>"));
    EXPECT_EQ(response.body.find("/static/vendor/highlight") != std::string::npos, !c.script.empty());
    if (!c.script.empty()) {
      EXPECT_THAT(response.body, HasSubstr(c.script));
    }
  }
}

// A README's fenced code loads the highlighter's core and the grammars its blocks name, by a
// grammar's name or a file extension's; a name without a grammar, or too many names, take the
// whole bundle.
TEST(PagesServer, ReadmeCodeLoadsTheGrammarsItNames) {
  auto fenced = [](std::initializer_list<std::string_view> languages) {
    std::string readme;
    for (std::string_view language : languages) readme += "```" + std::string(language) + "\nx\n```\n\n";
    return readme;
  };
  struct Case {
    std::string readme;
    std::vector<std::string> grammars;  // empty: the whole bundle
  };
  const Case cases[] = {
      {fenced({"sh", "Python"}), {"bash", "python"}},
      {fenced({"text", "js", "javascript"}), {"plaintext", "javascript"}},
      {fenced({"c", "cpp"}), {"cpp"}},
      {fenced({"nonesuch"}), {}},
      {fenced({"../../../etc/passwd"}), {}},
      {fenced({"bash", "python", "go", "rust", "java", "ruby", "perl", "lua", "sql"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readme);
    ServerProcess server(package_page_samples("README.md", c.readme));
    HttpResponse response = server.get("/packages/tool-dir");
    ASSERT_EQ(response.status, 200u);
    std::vector<std::string> loaded;
    static const std::regex kGrammar(R"(/static/vendor/languages/([a-z0-9_-]+)\.min\.)");
    for (auto it = std::sregex_iterator(response.body.begin(), response.body.end(), kGrammar); it != std::sregex_iterator(); ++it) {
      loaded.push_back((*it)[1]);
    }
    std::sort(loaded.begin(), loaded.end());
    std::vector<std::string> expected = c.grammars;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(response.body.find("/static/vendor/highlight.min.") != std::string::npos, c.grammars.empty());
    EXPECT_EQ(response.body.find("/static/vendor/highlight-core.min.") != std::string::npos, !c.grammars.empty());
  }
}

TEST(PagesServer, ReadmeMarkupAndScriptLinksRenderInert) {
  const std::string readme =
      "<script>alert(1)</script>\n\n"
      "[x](javascript:alert(1)) [y](JAVASCRIPT:alert(2)) ![i](data:text/html,hi)\n\n"
      "<img src=x onerror=alert(3)>\n\n"
      "[docs](docs/guide.md) ![logo](./img/logo.png) [site](https://example.com/)\n";
  ServerProcess server(package_page_samples("README.md", readme));
  HttpResponse response = server.get("/packages/tool-dir");
  ASSERT_EQ(response.status, 200u);
  const std::string& body = response.body;
  EXPECT_THAT(body, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(body, Not(HasSubstr("<img src=\"x\"")));
  EXPECT_THAT(body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(body, HasSubstr("<p>&lt;img src=x onerror=alert(3)&gt;</p>"));  // raw HTML is text
  EXPECT_THAT(body, Not(HasSubstr("javascript:")));
  EXPECT_THAT(body, Not(HasSubstr("JAVASCRIPT:")));
  EXPECT_THAT(body, Not(HasSubstr("data:text/html")));
  EXPECT_THAT(body, HasSubstr("<p>x y i</p>"));  // refused targets leave the text alone
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/tool-dir/files/docs/guide.md\">docs</a>"));
  EXPECT_THAT(body, HasSubstr("<img src=\"/packages/tool-dir/raw/img/logo.png\" alt=\"logo\">"));
  EXPECT_THAT(body, HasSubstr("<a href=\"https://example.com/\" rel=\"nofollow noopener noreferrer\">site</a>"));
}

// The package page is kept rendered while every file it shows keeps its stamp; an edit of any of
// them by hand shows on the next view, and each origin gets its own pull command.
TEST(PagesServer, KeptPackagePageFollowsEveryFileItShows) {
  ServerProcess server(any_host(package_page_samples("README.md", "# Tool\n")));
  const std::filesystem::path package = server.working_dir() / "data/repos/tool-dir";
  struct Edit {
    std::string what;
    std::function<void()> apply;
    std::string shows;
  };
  const std::vector<Edit> edits = {
      {"Package.toml", [&] { write_file(package / "Package.toml", "id = \"t-1\"\nlatest_build_status = \"failed\"\n"); },
       "failed"},
      {"Pelk.toml", [&] { write_file(package / "repo/Pelk.toml", "name = \"tool\"\ndescription = \"Now described\"\n"); },
       "Now described"},
      {"a new top entry", [&] { write_file(package / "repo/NEWS", "news\n"); }, "data-name=\"NEWS\""},
      {"a top entry's size", [&] { write_file(package / "repo/NEWS", std::string(5000, 'y')); },
       "<data class=\"size\" value=\"5000\" title="},
      {"the README", [&] { write_file(package / "repo/README.md", "# Retitled\n"); }, "<h1 id=\"user-content-retitled\">Retitled</h1>"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // only settled files are kept
    const std::string before = server.get("/packages/tool-dir").body;
    EXPECT_EQ(server.get("/packages/tool-dir").body, before);  // the kept page
    edit.apply();
    const std::string after = server.get("/packages/tool-dir").body;
    EXPECT_NE(after, before);
    if (!edit.shows.empty()) {
      EXPECT_THAT(after, HasSubstr(edit.shows));
    }
  }
  EXPECT_THAT(get_with_host(server, "/packages/tool-dir", "other.example").body,
              HasSubstr("http://other.example/api/pkg/tool-dir/pull"));
  EXPECT_THAT(server.get("/packages/tool-dir").body, HasSubstr("http://127.0.0.1"));
  // One line per view on standard output, kept page or not.
  EXPECT_EQ(count_lines(server.stdout_text(), "tool"), static_cast<int>(3 * edits.size() + 2));
}

// The page keeps each package's README rendering while the tree and the file stay the same; any
// change by hand is seen on the next view. A rendering is kept only once it was read two seconds
// after the last change, hence the waits.
TEST(PagesServer, ReadmeFollowsItsFileWhenItChanges) {
  ServerProcess server(package_page_samples("README", "plain\n"));
  const std::filesystem::path tree = server.working_dir() / "data/repos/tool-dir/repo";
  auto view = [&] { return server.get("/packages/tool-dir").body; };
  auto view_after_settling = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return view();
  };
  EXPECT_THAT(view_after_settling(), HasSubstr("<pre class=\"readme-text\" dir=\"auto\">plain\n</pre>"));

  write_file(tree / "README", "rewritten in place\n");  // same inode, new size and time
  EXPECT_THAT(view(), HasSubstr("<pre class=\"readme-text\" dir=\"auto\">rewritten in place\n</pre>"));

  view_after_settling();
  write_file(tree / "readme.MD", "# ranked first\n");  // only the top directory changed
  EXPECT_THAT(view(), HasSubstr("<h1 id=\"user-content-ranked-first\">ranked first</h1>"));

  // Replaced by a link that leads out of the tree: what it names is never shown.
  view_after_settling();
  const std::filesystem::path outside = server.working_dir() / "secret.md";
  write_file(outside, "outside the tree\n");
  std::filesystem::remove(tree / "readme.MD");
  std::filesystem::create_symlink(outside, tree / "readme.MD");
  HttpResponse linked = server.get("/packages/tool-dir");
  EXPECT_EQ(linked.status, 200u);
  EXPECT_THAT(linked.body, Not(HasSubstr("outside the tree")));
  EXPECT_THAT(linked.body, HasSubstr("rewritten in place"));
}

}  // namespace
}  // namespace pelk::test
