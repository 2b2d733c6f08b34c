// The file browser of the running server: folder listings and file views under
// /packages/NAME/files/, the bytes under /packages/NAME/raw/, and the paths that must not resolve
// (escapes by "..", encoded slashes, links leading out of the snapshot); hidden names are files
// like any other; text in UTF-16 and Latin-1, images shown from their raw bytes.

#include "server/server_process.h"
#include "support/gunzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kHostileName = "<img src=x onerror=alert(1)>.txt";

ServerOptions browser_samples() {
  ServerOptions options;
  const std::string repo = "data/repos/pkg/repo/";
  options.files = {
      {"data/repos/pkg/Package.toml", "id = \"pkg-1\"\n"},
      {"data/repos/pkg/secret.txt", "outside the snapshot\n"},
      {repo + "Pelk.toml", "name = \"shown-name\"\n"},
      {repo + "src/main.c", "int main(void) {\n  return 0;\n}\n"},
      {repo + "src/alpha/notes.txt", "alpha\n"},
      {repo + "bin.dat", std::string("\x7f" "ELF\0\0\x01", 7)},
      {repo + "bad-utf8.txt", "caf\xe9 au lait\n"},
      {repo + "cut.txt", std::string(8191, 'a') + "\xc3\xa9" + "tail"},  // a character across 8 KiB
      {repo + "large.txt", std::string(3000, 'L')},
      {repo + "page.html", "<script>alert(1)</script>\n"},
      {repo + "image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {repo + "pack.gz", std::string("\x1f\x8b\x08\0\0\0\0\0", 8)},
      {repo + ".hidden", "hidden\n"},
      {repo + ".github/workflows/ci.yml", "on: push\n"},
      {repo + "utf16le.txt", std::string("\xFF\xFE" "h\0i\0\xE9\0\n\0", 10)},
      {repo + "utf16be.txt", std::string("\0h\0i\0 \0\xE9\0\n", 10)},  // no byte order mark
      {repo + "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>\n"},
      {repo + "docs/guide.md",
       "# Guide\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n[up](../README.md) [top](/src/main.c#L2) <b>raw</b>\n"},
      {repo + kHostileName, "hostile name\n"},
  };
  options.env["PELK_LIMITS"] = "{file-view=\"2 KiB\"}";
  return options;
}

// The links are made after the files: the options only write regular files.
void add_links(const ServerProcess& server) {
  const fs::path repo = server.working_dir() / "data/repos/pkg/repo";
  fs::create_symlink("/etc/passwd", repo / "absolute-out");
  fs::create_symlink("../secret.txt", repo / "relative-out");
  fs::create_symlink("/etc", repo / "folder-out");
  fs::create_symlink("src/main.c", repo / "inside-link");
  fs::create_symlink("../bin.dat", repo / "src/up-inside");
}

class FilePagesServer : public ::testing::Test {
 protected:
  FilePagesServer() : server_(browser_samples()) { add_links(server_); }
  ServerProcess server_;
};

TEST_F(FilePagesServer, PathsResolveOnlyInsideTheSnapshot) {
  struct Case {
    std::string target;
    unsigned status;
    std::string shows;  // a piece of the body
  };
  const Case cases[] = {
      {"/packages/pkg/files", 200, "Contents of <code>/</code>"},
      {"/packages/pkg/files/", 200, "Contents of <code>/</code>"},
      {"/packages/pkg/files/src", 200, "Contents of <code>/src</code>"},
      {"/packages/pkg/files/src/main.c", 200, "int main(void) {\n  return 0;\n}\n</code>"},
      {"/packages/pkg/files/inside-link", 200, "int main(void)"},
      {"/packages/pkg/files/src/up-inside", 200, "Binary file."},
      {"/packages/pkg/files/bin.dat", 200, "Binary file."},
      {"/packages/pkg/files/bad-utf8.txt", 200, "Read as Latin-1 (Windows-1252).</p>"},
      {"/packages/pkg/files/utf16le.txt", 200, "Read as UTF-16, little-endian.</p>"},
      {"/packages/pkg/files/utf16be.txt", 200, "Read as UTF-16, big-endian.</p>"},
      {"/packages/pkg/files/cut.txt", 200, "Large file."},  // text, over the 2 KiB view limit
      {"/packages/pkg/files/large.txt", 200, "Large file."},
      {"/packages/pkg/files/missing.txt", 404, "There is no file or folder <code>/missing.txt</code>"},
      {"/packages/pkg/files/src/../../../secret.txt", 404, "Not found"},
      {"/packages/pkg/files/..%2Fsecret.txt", 404, ""},
      {"/packages/pkg/files/src%2Fmain.c", 404, ""},
      {"/packages/pkg/files/.hidden", 200, "hidden\n</code>"},
      {"/packages/pkg/files/.github", 200, "<a href=\"/packages/pkg/files/.github/workflows\">workflows</a>"},
      {"/packages/pkg/files/./.github/workflows/ci.yml", 200, "on: push\n</code>"},
      {"/packages/pkg/files/.github/..%2F..%2Fsecret.txt", 404, ""},
      {"/packages/pkg/files/absolute-out", 404, "Not found"},
      {"/packages/pkg/files/relative-out", 404, "Not found"},
      {"/packages/pkg/files/folder-out", 404, "Not found"},
      {"/packages/pkg/files/folder-out/passwd", 404, "Not found"},
      {"/packages/no-such-package/files/x", 404, "There is no package named <code>no-such-package</code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse response = server_.get(c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(response.body, HasSubstr(c.shows));
    EXPECT_THAT(response.body, Not(HasSubstr("outside the snapshot")));
    EXPECT_THAT(response.body, Not(HasSubstr("root:")));
  }
}

TEST_F(FilePagesServer, ListingPutsFoldersFirstWithReadableSizesAndLinksOnlyWhatOpens) {
  HttpResponse response = server_.get("/packages/pkg/files/");
  ASSERT_EQ(response.status, 200u);
  const std::string& body = response.body;
  EXPECT_THAT(body, HasSubstr("<title>/ · pkg · pelk</title>"));
  EXPECT_THAT(body, HasSubstr("<p class=\"config-name\">Configured name: <code>shown-name</code></p>"));
  auto position = [&](const std::string& piece) {
    std::size_t at = body.find(piece);
    EXPECT_NE(at, std::string::npos) << piece;
    return at;
  };
  // Folders (a link to a folder outside is no folder here), then files, each in name order.
  EXPECT_LT(position(">src</a>"), position(">.hidden</a>"));
  EXPECT_LT(position(">.hidden</a>"), position(">bad-utf8.txt</a>"));
  EXPECT_LT(position(">bad-utf8.txt</a>"), position(">bin.dat</a>"));
  EXPECT_LT(position(">bin.dat</a>"), position(">large.txt</a>"));
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/pkg/files/src\">src</a>"));
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/pkg/files/inside-link\">inside-link</a>"));
  EXPECT_THAT(body, HasSubstr("value=\"3000\" title=\"3000 bytes\">2.9 KiB</data>"));
  EXPECT_THAT(body, HasSubstr("value=\"7\" title=\"7 bytes\">7 B</data>"));
  for (const std::string unlinked : {"absolute-out", "relative-out", "folder-out"}) {
    EXPECT_THAT(body, HasSubstr(">" + unlinked + "</span>"));
    EXPECT_THAT(body, Not(HasSubstr("files/" + unlinked)));
  }
  EXPECT_THAT(body, HasSubstr("<a href=\"/packages/pkg/files/.hidden\">.hidden</a>"));
  EXPECT_THAT(body, Not(HasSubstr("rel=\"up\"")));  // no parent above the top

  HttpResponse folder = server_.get("/packages/pkg/files/src/alpha");
  EXPECT_THAT(folder.body, HasSubstr("<a href=\"/packages/pkg/files/src\" rel=\"up\">"));
  EXPECT_THAT(folder.body, HasSubstr("<a href=\"/packages/pkg/files/src\">src</a>"));  // breadcrumb
  EXPECT_THAT(folder.body, HasSubstr("<span aria-current=\"page\">alpha</span>"));
  EXPECT_THAT(folder.body, HasSubstr("1 entry, 6 B in files here."));
}

TEST_F(FilePagesServer, FileViewNumbersLinesAndNamesTheLanguage) {
  HttpResponse response = server_.get("/packages/pkg/files/src/main.c");
  ASSERT_EQ(response.status, 200u);
  EXPECT_THAT(response.body, HasSubstr("<a id=\"L3\" href=\"#L3\">3</a>\n</pre>"));
  EXPECT_THAT(response.body, Not(HasSubstr("id=\"L4\"")));
  EXPECT_THAT(response.body, HasSubstr("class=\"language-c\" data-highlight>"));
  EXPECT_THAT(response.body, HasSubstr("href=\"/packages/pkg/raw/src/main.c\" download=\"main.c\""));
  EXPECT_THAT(response.body, ContainsRegex(R"(/static/vendor/highlight-core\.min\.[0-9a-f]{16}\.js.*/static/vendor/languages/cpp\.min\.[0-9a-f]{16}\.js)"));

  HttpResponse plain = server_.get("/packages/pkg/files/src/alpha/notes.txt");
  EXPECT_THAT(plain.body, HasSubstr("class=\"nohighlight\">alpha\n</code>"));
  EXPECT_THAT(plain.body, Not(HasSubstr("/static/vendor/")));  // nothing to highlight, no highlighter
}

TEST_F(FilePagesServer, MarkdownFilesRenderWithTheirSourceOneLinkAway) {
  HttpResponse rendered = server_.get("/packages/pkg/files/docs/guide.md");
  ASSERT_EQ(rendered.status, 200u);
  EXPECT_THAT(rendered.body, HasSubstr("<h1 id=\"user-content-guide\">Guide</h1>"));
  EXPECT_THAT(rendered.body, HasSubstr("<td>1</td><td>2</td>"));
  EXPECT_THAT(rendered.body, HasSubstr("<a href=\"/packages/pkg/files/README.md\">up</a>"));
  EXPECT_THAT(rendered.body, HasSubstr("<a href=\"/packages/pkg/files/src/main.c#L2\">top</a>"));
  EXPECT_THAT(rendered.body, HasSubstr("&lt;b&gt;raw&lt;/b&gt;"));
  EXPECT_THAT(rendered.body, HasSubstr("<a href=\"/packages/pkg/files/docs/guide.md?plain=1\">Source</a>"));
  EXPECT_THAT(rendered.body, Not(HasSubstr("class=\"line-numbers\"")));

  HttpResponse source = server_.get("/packages/pkg/files/docs/guide.md?plain=1");
  ASSERT_EQ(source.status, 200u);
  EXPECT_THAT(source.body, HasSubstr("class=\"line-numbers\""));
  EXPECT_THAT(source.body, HasSubstr("| a | b |\n"));
  EXPECT_THAT(source.body, Not(HasSubstr("<h1 id=\"user-content-guide\">")));
  EXPECT_THAT(source.body, HasSubstr("<a href=\"/packages/pkg/files/docs/guide.md\">Rendered</a>"));
  // Only Markdown has two views.
  EXPECT_THAT(server_.get("/packages/pkg/files/src/main.c?plain=1").body, Not(HasSubstr(">Rendered</a>")));
}

TEST_F(FilePagesServer, TextInOtherEncodingsIsShownAsTextAndImagesAsImages) {
  EXPECT_THAT(server_.get("/packages/pkg/files/bad-utf8.txt").body, HasSubstr(">caf\xc3\xa9 au lait\n</code>"));
  EXPECT_THAT(server_.get("/packages/pkg/files/utf16le.txt").body, HasSubstr(">hi\xc3\xa9\n</code>"));
  EXPECT_THAT(server_.get("/packages/pkg/files/utf16be.txt").body, HasSubstr(">hi \xc3\xa9\n</code>"));

  HttpResponse png = server_.get("/packages/pkg/files/image.png");
  EXPECT_THAT(png.body, HasSubstr("<img src=\"/packages/pkg/raw/image.png\" alt=\"image.png\">"));
  EXPECT_THAT(png.body, Not(HasSubstr("Binary file.")));
  // The drawing is an image of the page; its markup is shown as text beside it, never run.
  HttpResponse svg = server_.get("/packages/pkg/files/logo.svg");
  EXPECT_THAT(svg.body, HasSubstr("<img src=\"/packages/pkg/raw/logo.svg\" alt=\"logo.svg\">"));
  EXPECT_THAT(svg.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(svg.body, Not(HasSubstr("<script>alert")));
}

TEST_F(FilePagesServer, HostileNamesAndContentAreEscaped) {
  HttpResponse listing = server_.get("/packages/pkg/files/");
  EXPECT_THAT(listing.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;.txt"));
  EXPECT_THAT(listing.body, HasSubstr("/packages/pkg/files/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt"));
  EXPECT_THAT(listing.body, Not(HasSubstr("<img src=x")));

  HttpResponse named = server_.get("/packages/pkg/files/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E.txt");
  EXPECT_EQ(named.status, 200u);
  EXPECT_THAT(named.body, HasSubstr("hostile name"));
  EXPECT_THAT(named.body, Not(HasSubstr("<img src=x")));

  HttpResponse page = server_.get("/packages/pkg/files/page.html");
  EXPECT_THAT(page.body, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(page.body, Not(HasSubstr("<script>alert")));
}

TEST_F(FilePagesServer, RawAnswersTheBytesWithSafeHeaders) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string disposition;  // its first word
  };
  const Case cases[] = {
      {"src/main.c", "text/plain; charset=utf-8", "inline"},
      {"page.html", "text/plain; charset=utf-8", "inline"},  // text, never a page of this site
      {"image.png", "image/png", "inline"},
      {"bin.dat", "application/octet-stream", "attachment"},
      {"bad-utf8.txt", "text/plain; charset=windows-1252", "inline"},
      {"utf16le.txt", "text/plain; charset=utf-16le", "inline"},
      {".hidden", "text/plain; charset=utf-8", "inline"},
      // Only an image: an SVG opened on its own is a download, and sandboxed all the same.
      {"logo.svg", "image/svg+xml", "attachment"},
      {"pack.gz", "application/gzip", "attachment"},
      {"inside-link", "text/plain; charset=utf-8", "inline"},
  };
  const fs::path repo = server_.working_dir() / "data/repos/pkg/repo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse response = server_.get("/packages/pkg/raw/" + c.path);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, read_file(repo / c.path));
    EXPECT_EQ(response.header("content-type"), c.content_type);
    EXPECT_THAT(response.header("content-disposition"), ::testing::StartsWith(c.disposition + "; filename*=UTF-8''"));
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
    EXPECT_THAT(response.header("content-security-policy"), HasSubstr("sandbox"));
    EXPECT_FALSE(response.header("etag").empty());
  }
  for (const std::string refused : {"src", "absolute-out", "relative-out", "folder-out/passwd", "missing",
                                    "..%2Fsecret.txt"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(server_.get("/packages/pkg/raw/" + refused).status, 404u);
  }
}

TEST_F(FilePagesServer, RawAnswersRangesOfTheSameVersion) {
  HttpResponse whole = server_.get("/packages/pkg/raw/large.txt");
  HttpResponse part = server_.get("/packages/pkg/raw/large.txt", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, std::string(10, 'L'));
  HttpResponse again = server_.get("/packages/pkg/raw/large.txt", {{"If-None-Match", whole.header("etag")}});
  EXPECT_EQ(again.status, 304u);
}

// A large file's view is kept rendered, plain and compressed, while the file stays the same one;
// an edit in place, of the same size, shows on the next view in either form.
TEST(FileViewServer, KeptViewsOfALargeFileFollowItsEdits) {
  const std::string filler(100 * 1024, '.');
  ServerOptions options;
  options.files = {{"data/repos/pkg/Package.toml", "id = \"pkg-1\"\n"},
                   {"data/repos/pkg/repo/Pelk.toml", "name = \"pkg\"\n"},
                   {"data/repos/pkg/repo/big.txt", "first-version\n" + filler}};
  ServerProcess server(options);
  const std::string target = "/packages/pkg/files/big.txt";
  auto views_show = [&](const std::string& marker) {
    HttpResponse plain = server.get(target);
    HttpResponse compressed = server.get(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(plain.status, 200u);
    EXPECT_NE(plain.body.find(marker), std::string::npos) << marker;
    EXPECT_EQ(compressed.header("content-encoding"), "gzip");
    EXPECT_TRUE(gunzip(compressed.body) == plain.body) << "the compressed view differs";
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // only settled files are kept
  views_show("first-version");
  views_show("first-version");  // from the kept pages
  write_file(server.working_dir() / "data/repos/pkg/repo/big.txt", "other-version\n" + filler);  // same size
  views_show("other-version");
}

// A view too large to highlight in the browser says so, and is sent plain.
TEST(FileViewServer, LargeCodeIsShownWithoutHighlightingAndSaysSo) {
  std::string code;
  while (code.size() <= 300 * 1024) code += "int value = 1;  // a line as long as many lines of real code are\n";
  ServerOptions options;
  options.files = {{"data/repos/pkg/Package.toml", "id = \"pkg-1\"\n"},
                   {"data/repos/pkg/repo/Pelk.toml", "name = \"pkg\"\n"},
                   {"data/repos/pkg/repo/big.c", code},
                   {"data/repos/pkg/repo/small.c", "int value = 1;\n"}};
  ServerProcess server(options);
  HttpResponse big = server.get("/packages/pkg/files/big.c");
  ASSERT_EQ(big.status, 200u);
  EXPECT_THAT(big.body, HasSubstr("Highlighting is off for files over 256 KiB."));
  EXPECT_THAT(big.body, HasSubstr("class=\"nohighlight\">int value"));
  HttpResponse small = server.get("/packages/pkg/files/small.c");
  EXPECT_THAT(small.body, Not(HasSubstr("Highlighting is off")));
  EXPECT_THAT(small.body, HasSubstr("class=\"language-c\" data-highlight>"));
}

}  // namespace
}  // namespace pelk::test
