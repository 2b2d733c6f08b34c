// The pages in a real browser: headless Chromium loads them from the running server, runs their
// script, and the test reads the resulting DOM. Screenshots land in tests/artifacts/ for a look.

#include "server/hostile_package.h"
#include "server/server_process.h"
#include "support/bounded_process.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <chrono>
#include <regex>
#include <filesystem>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserRun {
  int exit_status = -1;
  std::string out;
};

// Runs headless Chromium with a fresh profile; stdout is collected, the run is bounded in time.
BrowserRun run_chromium(const std::vector<std::string>& extra_arguments, const std::string& url) {
  TempDir profile;
  fs::path out_path = profile.path() / "stdout.txt";
  std::vector<std::string> arguments = {
      kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-dev-shm-usage", "--user-data-dir=" + (profile.path() / "profile").string(),
      "--window-size=1280,900", "--virtual-time-budget=3000"};
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  arguments.push_back(url);
  BoundedRun bounded = run_bounded(arguments, out_path, false, std::chrono::seconds(60));
  BrowserRun run;
  run.exit_status = bounded.exit_status;
  run.out = read_file(out_path);
  return run;
}

fs::path artifacts_dir() {
  fs::path dir = source_path("tests/artifacts");
  fs::create_directories(dir);
  return dir;
}

ServerOptions sample_server() {
  ServerOptions options;
  options.files = {
      {"data/repos/widget/repo/Pelk.toml",
       "name = \"widget\"\ndescription = \"A small widget toolkit for drawing things\"\n"
       "remote_url = \"https://example.com/widget.git\"\n"
       "binaries = [{ name = \"widget\", path = \"bin/widget\" }]\n"},
      {"data/repos/widget/Package.toml",
       "id = \"widget-0001\"\nlatest_build_date = \"2024-05-01T12:00:00Z\"\nlatest_build_status = \"success\"\n"
       "latest_build_id = \"b-42\"\n"},
      {"data/repos/widget/repo/archive.tar.gz", std::string(123456, '\0')},
      {"data/repos/widget/repo/README.md",
       "# widget\n\n![build status](https://ci.example.com/badge.svg)\n\n```c\nint main(void) { return 0; }\n```\n\n"
       "See [the code](src/main.c) and [this section](#widget).\n"},
      {"data/repos/widget/repo/src/main.c", "int main(void) { return 0; }\n"},
      {"data/repos/gadget/repo/Pelk.toml", "name = \"gadget\"\ndescription = \"Gadgets\"\n"},
  };
  add_hostile_package(options.files);
  options.directories = {"data/repos/fresh"};  // created, nothing pushed yet
  return options;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  // The DOM after the page's scripts ran.
  std::string dom(const std::string& target) {
    EXPECT_TRUE(server_->running()) << "pelk-server is no longer running";
    BrowserRun run = run_chromium({"--dump-dom"}, url(target));
    EXPECT_EQ(run.exit_status, 0) << target;
    return run.out;
  }

  void screenshot(const std::string& target, const std::string& file_name,
                  const std::string& window_size = "1280,900") {
    EXPECT_TRUE(server_->running()) << "pelk-server is no longer running";
    fs::path file = artifacts_dir() / file_name;
    fs::remove(file);
    run_chromium({"--screenshot=" + file.string(), "--window-size=" + window_size}, url(target));
    EXPECT_TRUE(fs::exists(file)) << file;
  }

  void start() { server_.emplace(sample_server()); }

  std::optional<ServerProcess> server_;
};

TEST_F(BrowserTest, PackageListCountsResultsAndKeepsUploadedMarkupAsText) {
  start();
  std::string page = dom("/packages");
  EXPECT_THAT(page, HasSubstr("<title>Packages · pelk</title>"));
  EXPECT_THAT(page, HasSubstr(">3 packages</p>"));
  EXPECT_THAT(page, HasSubstr("href=\"/packages/widget\""));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;document.title='pwned'&lt;/script&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<img src=\"x\"")));
  EXPECT_THAT(page, Not(HasSubstr("pwned</title>")));
  // Times read relative to now, the exact one kept as the title.
  EXPECT_THAT(page, ::testing::ContainsRegex("title=\"2024-05-01 12:00 UTC\">([0-9]+ (years|months) ago|last year)</time>"));
  screenshot("/packages", "packages.png");
  screenshot("/packages", "packages-narrow.png", "390,844");
}

TEST_F(BrowserTest, SearchShowsTheMatchesAndTheQuery) {
  start();
  std::string page = dom("/packages?q=widget");
  EXPECT_THAT(page, HasSubstr("1 package matching \u201c<bdi>widget</bdi>\u201d"));
  EXPECT_THAT(page, HasSubstr("value=\"widget\""));
  EXPECT_THAT(page, HasSubstr(">widget</a>"));
  EXPECT_THAT(page, Not(HasSubstr(">gadget</a>")));

  // Letter case and spaces around the words do not count; every word must be found.
  std::string folded = dom("/packages?q=%20WIDGET%20toolkit%20");
  EXPECT_THAT(folded, HasSubstr("1 package matching \u201c<bdi> WIDGET toolkit </bdi>\u201d"));
  EXPECT_THAT(folded, HasSubstr(">widget</a>"));
  EXPECT_THAT(folded, Not(HasSubstr(">gadget</a>")));
  // The search box of every other page leads here.
  EXPECT_THAT(dom("/packages/widget"), HasSubstr("<form action=\"/packages\" method=\"get\">"));

  std::string none = dom("/packages?q=nothing-matches");
  EXPECT_THAT(none, HasSubstr("0 packages matching"));
  EXPECT_THAT(none, HasSubstr("No packages found."));
  screenshot("/packages?q=widget", "search.png");
}

TEST_F(BrowserTest, PackagePageShowsDetailsWithReadableSizesAndASafeRemoteLink) {
  start();
  std::string page = dom("/packages/widget");
  EXPECT_THAT(page, HasSubstr("<h1 dir=\"auto\">widget</h1>"));
  EXPECT_THAT(page, HasSubstr("A small widget toolkit for drawing things"));
  EXPECT_THAT(page, HasSubstr("widget-0001"));
  EXPECT_THAT(page, HasSubstr("data-status=\"success\">success</span>"));
  EXPECT_THAT(page, HasSubstr("b-42"));
  EXPECT_THAT(page, HasSubstr("bin/widget"));
  // The exact count stays in the markup; the text is for people.
  EXPECT_THAT(page, HasSubstr("value=\"123456\" title=\"123,456 bytes\">121 KiB</data>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"https://example.com/widget.git\""));
  // The file list leads into the file browser; the artifact placeholders are not linked.
  EXPECT_THAT(page, Not(HasSubstr("href=\"/packages/widget/artifacts\"")));
  EXPECT_THAT(page, HasSubstr("href=\"/packages/widget/files/README.md\""));
  EXPECT_THAT(page, HasSubstr("<h1 id=\"user-content-widget\">widget</h1>\n"));  // the README, rendered
  // An image from another site is a link to it, not a request made for every view.
  EXPECT_THAT(page, HasSubstr("<a class=\"remote-image\" href=\"https://ci.example.com/badge.svg\""));
  EXPECT_THAT(page, Not(HasSubstr("<img src=\"https://")));
  // The page's own script ran under the page's Content-Security-Policy: it shows the copy button.
  EXPECT_THAT(page, HasSubstr("data-copy-target=\"pull-command\">Copy</button>"));
  // The way to get the package comes first: the client's command, the download, curl beside them.
  EXPECT_THAT(page, ::testing::ContainsRegex("<code id=\"pelk-command\">pelk pull widget --url http://127.0.0.1:[0-9]+</code>"));
  EXPECT_LT(page.find("id=\"download-archive\""), page.find("id=\"files-heading\""));
  EXPECT_THAT(server_->stdout_text(), HasSubstr("widget\n"));
  screenshot("/packages/widget", "package.png");
  screenshot("/packages/widget", "package-narrow.png", "390,844");
}

TEST_F(BrowserTest, MarkdownShowsRenderedWithHighlightedCodeAndItsSource) {
  start();
  std::string readme = dom("/packages/widget");
  EXPECT_THAT(readme, HasSubstr("<span class=\"hljs-keyword\">return</span>"));  // fenced code, highlighted

  std::string rendered = dom("/packages/widget/files/README.md");
  EXPECT_THAT(rendered, HasSubstr("<h1 id=\"user-content-widget\">widget</h1>"));
  EXPECT_THAT(rendered, HasSubstr("<span class=\"hljs-keyword\">return</span>"));
  EXPECT_THAT(rendered, HasSubstr("<a href=\"/packages/widget/files/src/main.c\">the code</a>"));
  EXPECT_THAT(rendered, HasSubstr("<a href=\"/packages/widget/files/README.md?plain=1\">Source</a>"));
  screenshot("/packages/widget/files/README.md", "markdown-file.png");

  std::string source = dom("/packages/widget/files/README.md?plain=1");
  EXPECT_THAT(source, HasSubstr("<a id=\"L1\" href=\"#L1\">1</a>"));
  EXPECT_THAT(source, HasSubstr("aria-label=\"Contents of README.md\"><code class=\"language-markdown"));
  EXPECT_THAT(source, HasSubstr("aria-current=\"page\">Source</a>"));
}

TEST_F(BrowserTest, LineRangesAreMarkedWithALinkToThem) {
  start();
  std::string page = dom("/packages/widget/files/README.md?plain=1#L3-L5");
  EXPECT_THAT(page, HasSubstr("<div class=\"code-view has-marked\""));
  for (int line = 3; line <= 5; ++line) {
    EXPECT_THAT(page, HasSubstr(fmt::format("<a id=\"L{0}\" href=\"#L{0}\" class=\"marked\">{0}</a>", line)));
  }
  EXPECT_THAT(page, HasSubstr("<a id=\"L2\" href=\"#L2\">2</a>"));  // outside the range
  // Written in place rather than pushed, the tree is no stored version: the link names the tree itself.
  EXPECT_THAT(page, HasSubstr("href=\"/packages/widget/files/README.md?plain=1#L3-L5\" data-line-permalink=\"\" "
                              "data-href=\"/packages/widget/files/README.md\">Link to lines 3\u20135</a>"));
  screenshot("/packages/widget/files/README.md?plain=1#L3-L5", "line-range.png");
  // A rendered Markdown file has no lines: a line link opens its source.
  std::string rendered = dom("/packages/widget/files/README.md#L4");
  EXPECT_THAT(rendered, HasSubstr("<a id=\"L4\" href=\"#L4\" class=\"marked\">4</a>"));
}

TEST_F(BrowserTest, UploadedScriptsAndJavascriptUrlsStayInert) {
  start();
  std::string page = dom("/packages/evil");
  EXPECT_THAT(page, HasSubstr("<title>evil · pelk</title>"));
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;document.title='pwned'&lt;/script&gt;"));
  EXPECT_THAT(page, HasSubstr(">javascript:document.title='link'</span>"));
  EXPECT_THAT(page, Not(HasSubstr("href=\"javascript:")));
  EXPECT_THAT(page, HasSubstr("data-status=\"failed\""));
  screenshot("/packages/evil", "package-evil.png");
}

TEST_F(BrowserTest, FileViewShowsTheRequestedPathAndTheListing) {
  start();
  std::string page = dom("/packages/widget/~repo/src/main.c");
  EXPECT_THAT(page, HasSubstr("widget repository"));
  EXPECT_THAT(page, HasSubstr("<code id=\"requested-path\">/src/main.c</code>"));
  EXPECT_THAT(page, HasSubstr("README.md"));
  screenshot("/packages/widget/~repo/src/main.c", "file.png");
}

TEST_F(BrowserTest, UnfinishedPackagesAndErrorsAreStyledPages) {
  start();
  struct Case {
    std::string target;
    std::string says;
  };
  const Case cases[] = {
      {"/packages/fresh", "<h2>No snapshot yet</h2>"},
      {"/packages/gadget/files/", "<h2>Not built yet</h2>"},
      {"/packages/widget/raw/nope.txt", "<h1>404: Not Found</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string page = dom(c.target);
    EXPECT_THAT(page, HasSubstr(c.says));
    EXPECT_THAT(page, HasSubstr("class=\"site-header\""));
  }
  screenshot("/packages/fresh", "no-snapshot.png");
}

TEST_F(BrowserTest, FileBrowserListsFoldersAndHighlightsCode) {
  start();
  std::string folder = dom("/packages/widget/files/");
  EXPECT_THAT(folder, HasSubstr("<a href=\"/packages/widget/files/src\">src</a>"));
  EXPECT_THAT(folder, HasSubstr("title=\"123,456 bytes\">121 KiB</data>"));
  screenshot("/packages/widget/files/", "files.png");

  std::string file = dom("/packages/widget/files/src/main.c");
  EXPECT_THAT(file, HasSubstr("<a id=\"L1\" href=\"#L1\">1</a>"));
  EXPECT_THAT(file, HasSubstr("<span class=\"hljs-keyword\">return</span>"));  // highlighted in the page
  EXPECT_THAT(file, HasSubstr("href=\"/packages/widget/raw/src/main.c\""));
  screenshot("/packages/widget/files/src/main.c", "file-view.png");
  screenshot("/packages/widget/files/src/main.c", "file-view-narrow.png", "390,844");
}

// A server with no package yet says how to make the first one, with commands that name it; a
// search that finds nothing says only that.
TEST_F(BrowserTest, EmptyServerSaysHowToPushTheFirstPackage) {
  ServerOptions options;
  options.directories = {"data/repos"};
  server_.emplace(std::move(options));
  const std::string origin = url("");
  std::string page = dom("/packages");
  EXPECT_THAT(page, HasSubstr("No packages yet"));
  EXPECT_THAT(page, HasSubstr("pelk --url " + origin + " create hello\npelk --url " + origin + " push hello"));
  EXPECT_THAT(page, HasSubstr("curl -X POST " + origin + "/api/pkg -d '{\"name\": \"hello\"}'"));
  EXPECT_THAT(page, HasSubstr("curl --data-binary @hello.tar.gz " + origin + "/api/pkg/hello/push"));
  EXPECT_THAT(page, Not(HasSubstr("No packages found.")));
  std::string search = dom("/packages?q=hello");
  EXPECT_THAT(search, HasSubstr("No packages found."));
  EXPECT_THAT(search, Not(HasSubstr("No packages yet")));
  screenshot("/packages", "packages-empty.png");
  screenshot("/packages", "packages-empty-narrow.png", "390,844");
}

// With scripts off every button shown still does something (those the script drives stay
// hidden) and sizes read as people read them, formatted by the server.
TEST_F(BrowserTest, WithoutScriptsNoButtonIsDeadAndSizesRead) {
  start();
  struct Case {
    std::string target;
    std::string shows;  // a size as the page must show it, or a link it must hold
    std::size_t buttons;    // hidden ones included
  };
  const Case cases[] = {
      {"/packages/widget", "121 KiB", 2},  // archive.tar.gz in the file table; the copy buttons
      {"/packages/widget/~repo/src", "121 KiB", 0},
      {"/packages/widget/~repo/src/main.c", "href=\"/packages/widget/files/src/main.c\">Open in the file browser</a>", 0},
      {"/packages/widget/files/", "121 KiB", 0},
      {"/packages/widget/files/src/main.c", "29 B", 0},
      {"/packages", "", 1},  // the search's own
  };
  const fs::path node = "/usr/bin/node";  // Debian's nodejs, which drives the browser here
  ASSERT_TRUE(fs::exists(node)) << "Node.js is not installed: run scripts/install-deps.sh test";
  const std::regex control(R"(<(button|a) [^>]*>)");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    TempDir scratch;
    const fs::path dom_file = scratch.path() / "dom.html";
    BoundedRun bounded = run_bounded({node.string(), source_path("tests/browser/page_visit.js").string(), "no-script",
                                      url(c.target), (artifacts_dir() / fmt::format("no-script-{}.png", i)).string()},
                                     dom_file, false, std::chrono::seconds(60));
    BrowserRun run{bounded.exit_status, read_file(dom_file)};
    ASSERT_EQ(run.exit_status, 0) << run.out;
    ASSERT_THAT(run.out, HasSubstr("</html>"));
    // A button or an empty link is the script's to show: it must be hidden until then.
    std::size_t buttons = 0;
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), control); it != std::sregex_iterator(); ++it) {
      const std::string tag = it->str();
      const bool is_button = tag.starts_with("<button");
      if (!is_button && tag.find("href=\"\"") == std::string::npos) continue;
      buttons += is_button ? 1 : 0;
      EXPECT_TRUE(tag.find(" hidden") != std::string::npos || tag.find("type=\"submit\"") != std::string::npos) << tag;
    }
    EXPECT_EQ(buttons, c.buttons);
    if (c.shows.find("href") != std::string::npos) {
      EXPECT_THAT(run.out, HasSubstr(c.shows));
    } else if (!c.shows.empty()) {
      EXPECT_THAT(run.out, HasSubstr(">" + c.shows + "</data>"));
    }
    EXPECT_THAT(run.out, Not(HasSubstr(">123456 B<"))) << "a size left for the script to format";
  }
}

}  // namespace
}  // namespace pelk::test
