#include "web/static_files.h"

#include "web/content_encoding.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pelk::web {
namespace {

namespace fs = std::filesystem;

// A static directory in a fresh temporary folder, removed afterwards.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelk-static-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    write("b.css", "body {}");
    write("css/index.html", "<p>css</p>");
    write("empty/.keep", "");
    write(".hidden", "secret");
    write("dir/.secret/x.txt", "secret");
    write("data.unknownext", "raw");
    write("IMAGE.PNG", "png");
    fs::create_symlink(root_ / "b.css", root_ / "link.css");
    router_.add(make_static_route(root_.string()));
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << content;
  }

  Response get(std::string_view target, std::string_view accept_encoding = {}) {
    RequestHeader header;
    header.method(http::verb::get);
    header.target(target);
    if (!accept_encoding.empty()) header.set(http::field::accept_encoding, accept_encoding);
    return router_.dispatch(router_.plan(http::verb::get, target), header, {}, std::nullopt, nullptr);
  }

  fs::path root_;
  Router router_;
};

// Small files come as the body, larger ones as an open file.
std::string read_body(const Response& response) {
  if (!response.file || !response.file->is_open()) return response.body;
  boost::beast::error_code error;
  std::string content(response.file->size(), '\0');
  response.file->file().read(content.data(), content.size(), error);
  return error ? std::string() : content;
}

TEST_F(StaticFilesTest, ServesFilesWithTheirContentType) {
  struct Case {
    std::string_view target;
    std::string_view content;
    std::string_view content_type;
  };
  const Case cases[] = {
      {"/static/b.css", "body {}", "text/css; charset=utf-8"},
      {"/static/a/../b.css", "body {}", "text/css; charset=utf-8"},
      {"/static/../../b.css", "body {}", "text/css; charset=utf-8"},
      {"/static/css", "<p>css</p>", "text/html; charset=utf-8"},
      {"/static/css/", "<p>css</p>", "text/html; charset=utf-8"},
      {"/static/css/index.html", "<p>css</p>", "text/html; charset=utf-8"},
      {"/static/data.unknownext", "raw", ""},
      {"/static/IMAGE.PNG", "png", "image/png"},
      {"/static/link.css", "body {}", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Response response = get(c.target);
    ASSERT_FALSE(response.error_document) << c.target;
    EXPECT_EQ(response.status, http::status::ok) << c.target;
    EXPECT_EQ(response.content_type, c.content_type) << c.target;
    EXPECT_EQ(read_body(response), c.content) << c.target;
  }
}

TEST_F(StaticFilesTest, UnservedPathsAre404) {
  for (std::string_view target : {"/static", "/static/empty", "/static/missing.css", "/static/.hidden",
                                  "/static/dir/.secret/x.txt", "/static/empty/.keep",
                                  "/static/css%2Findex.html", "/static/b.css%00.txt"}) {
    Response response = get(target);
    EXPECT_TRUE(response.error_document) << target;
    EXPECT_EQ(response.status, http::status::not_found) << target;
  }
}

TEST_F(StaticFilesTest, ServesWhatIsOnDiskNowAndStreamsLargeFiles) {
  EXPECT_EQ(read_body(get("/static/b.css")), "body {}");
  write("b.css", "body { color: red }");
  EXPECT_EQ(read_body(get("/static/b.css")), "body { color: red }");
  std::string large(5 * 1024 * 1024, 'x');  // past what is kept in memory
  write("large.txt", large);
  Response response = get("/static/large.txt");
  ASSERT_TRUE(response.file && response.file->is_open());
  EXPECT_EQ(read_body(response), large);
  fs::remove(root_ / "b.css");
  EXPECT_EQ(get("/static/b.css").status, http::status::not_found);
}

TEST_F(StaticFilesTest, EntityTagsFollowTheFileOnDisk) {
  write("large.txt", std::string(200 * 1024, 'x'));
  for (std::string name : {"b.css", "large.txt"}) {
    SCOPED_TRACE(name);
    auto etag_of = [&] { return std::string(get("/static/" + name).headers[http::field::etag]); };
    const std::string first = etag_of();
    ASSERT_GE(first.size(), 3u);
    EXPECT_TRUE(first.front() == '"' && first.back() == '"') << first;  // strong
    EXPECT_EQ(etag_of(), first);
    // Same size, new content: rewritten in place (same inode), so the modification time tells.
    const auto before = fs::last_write_time(root_ / name);
    write(name, std::string(fs::file_size(root_ / name), 'y'));
    fs::last_write_time(root_ / name, before + std::chrono::seconds(1));
    EXPECT_NE(etag_of(), first);
  }
}

TEST(StaticFiles, RouteShape) {
  Route route = make_static_route("./static");
  EXPECT_EQ(route.display_name, "./static");
  EXPECT_EQ(route.base, "/static");
  EXPECT_EQ(route.pattern, "/<path..>");
  EXPECT_EQ(route.method, http::verb::get);
  EXPECT_TRUE(route.rank.has_value());
  EXPECT_FALSE(route.blocking);
}

TEST(StaticFiles, ContentTypes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},         {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"JPEG", "image/jpeg"},
      {"gif", "image/gif"},                 {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},              {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},         {"woff2", "font/woff2"},
      {"", ""},                             {"exe", ""},
  };
  for (const auto& [extension, type] : cases) {
    EXPECT_EQ(content_type_for_extension(extension), type) << extension;
  }
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

std::string header_of(const Response& response, http::field field) {
  auto found = response.headers.find(field);
  return found == response.headers.end() ? std::string() : std::string(found->value());
}

// A hashed href names the file by its content: cached for good while the content matches, asked
// again once it no longer does; plain names answer as they always did.
TEST_F(StaticFilesTest, HashedNamesAreCachedForGoodWhileTheirContentMatches) {
  const std::string css = std::string(4000, 'a') + "{}";
  write("site.css", css);
  write("pelk.0123456789abcdef.css", "named so on disk");
  const std::string hashed = static_asset_href("site.css", root_, "/static");
  ASSERT_TRUE(hashed.starts_with("/static/site.")) << hashed;
  EXPECT_EQ(hashed.size(), std::string("/static/site..css").size() + kStaticDigestLength) << hashed;
  EXPECT_EQ(static_asset_href("missing.css", root_, "/static"), "/static/missing.css");
  EXPECT_EQ(static_asset_href("data.unknownext", root_, "/static").find("/static/data."), 0u);

  struct Case {
    std::string target;
    std::string body;
    std::string cache_control;
  };
  const Case cases[] = {
      {hashed, css, "public, max-age=31536000, immutable"},
      {"/static/site.0000000000000000.css", css, "no-cache"},  // a digest of another version
      {"/static/site.css", css, ""},
      {"/static/pelk.0123456789abcdef.css", "named so on disk", ""},  // a file of that name wins
  };
  for (const Case& c : cases) {
    Response response = get(c.target);
    ASSERT_EQ(response.status, http::status::ok) << c.target;
    EXPECT_EQ(read_body(response), c.body) << c.target;
    EXPECT_EQ(header_of(response, http::field::cache_control), c.cache_control) << c.target;
  }
  for (std::string_view target : {"/static/missing.0123456789abcdef.css", "/static/site.0123456789ABCDEF.css",
                                  "/static/site.012345.css", "/static/.0123456789abcdef.css"}) {
    EXPECT_EQ(get(target).status, http::status::not_found) << target;
  }

  write("site.css", css + "\n");  // a new version: the old href is no longer kept for good
  EXPECT_EQ(header_of(get(hashed), http::field::cache_control), "no-cache");
  EXPECT_EQ(read_body(get(hashed)), css + "\n");
  const std::string renamed = static_asset_href("site.css", root_, "/static");
  EXPECT_NE(renamed, hashed);
  EXPECT_EQ(header_of(get(renamed), http::field::cache_control), "public, max-age=31536000, immutable");
}

// Text formats go gzip-compressed to clients that take gzip, under a tag of their own; formats
// compressed already, small files and clients that do not take gzip get the bytes as they are.
TEST_F(StaticFilesTest, TextGoesCompressedToClientsThatTakeGzip) {
  const std::string script = "function f() { return 1; }\n";
  std::string long_script;
  for (int i = 0; i < 200; ++i) long_script += script;
  write("app.js", long_script);
  write("photo.png", std::string(4000, 'p'));
  struct Case {
    std::string_view target;
    std::string_view accept_encoding;
    bool gzip;
  };
  const Case cases[] = {
      {"/static/app.js", "gzip, deflate, br", true},
      {"/static/app.js", "", false},
      {"/static/app.js", "gzip;q=0", false},
      {"/static/photo.png", "gzip", false},
      {"/static/b.css", "gzip", false},  // too small to gain
  };
  for (const Case& c : cases) {
    Response response = get(c.target, c.accept_encoding);
    ASSERT_EQ(response.status, http::status::ok) << c.target;
    const std::string etag = header_of(response, http::field::etag);
    EXPECT_EQ(header_of(response, http::field::content_encoding), c.gzip ? "gzip" : "") << c.target;
    EXPECT_EQ(etag.ends_with("-gzip\""), c.gzip) << c.target << " " << etag;
    if (c.gzip) {
      EXPECT_LT(response.body.size(), long_script.size() / 10);
      EXPECT_EQ(gunzip(response.body), long_script);
    }
    EXPECT_EQ(header_of(response, http::field::vary), c.target.ends_with(".png") ? "" : "Accept-Encoding") << c.target;
  }
}

// With compression off (the `compress` setting), text goes as it is, whatever the client takes.
TEST_F(StaticFilesTest, CompressionOffSendsTextAsItIs) {
  std::string long_script;
  for (int i = 0; i < 200; ++i) long_script += "function f() { return 1; }\n";
  write("app.js", long_script);
  Router plain;
  plain.add(make_static_route(root_.string(), "/static", false));
  RequestHeader header;
  header.method(http::verb::get);
  header.target("/static/app.js");
  header.set(http::field::accept_encoding, "gzip");
  Response response = plain.dispatch(plain.plan(http::verb::get, "/static/app.js"), header, {}, std::nullopt, nullptr);
  ASSERT_EQ(response.status, http::status::ok);
  EXPECT_EQ(header_of(response, http::field::content_encoding), "");
  EXPECT_EQ(read_body(response), long_script);
}

}  // namespace
}  // namespace pelk::web
