#include "web/templates.h"

#include "support/temp_dir.h"
#include "pelk_common/log.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <thread>

namespace pelk::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::TempDir;

// Runs `action` and returns what the log wrote to standard output meanwhile.
std::string captured_log(const std::function<void()>& action) {
  init_logging(LogLevel::normal);
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  action();
  flush_log();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TemplateStore load_ok(const TempDir& dir) {
  auto store = TemplateStore::load(dir.path());
  if (!store) ADD_FAILURE() << "load failed: " << store.error();
  return std::move(*store);
}

TEST(TemplateStore, NamesComeFromRelativePathsWithoutBothExtensions) {
  TempDir dir;
  dir.write("packages.html.mustache", "p");
  dir.write("sub/deeper/x.html.mustache", "x");
  dir.write("plain.mustache", "plain");
  dir.write("a.b.txt.mustache", "ab");
  dir.write("unknown.foo.mustache", "u");
  dir.write("readme.md", "not a template");
  dir.write("sub/also-not.html", "not a template");

  TemplateStore store = load_ok(dir);
  EXPECT_THAT(store.names(),
              ::testing::ElementsAre("a.b", "packages", "plain", "sub/deeper/x", "unknown"));
  EXPECT_EQ(store.directory(), dir.path());
  EXPECT_EQ(store.render("sub/deeper/x", boost::json::object{}).body, "x");
}

TEST(TemplateStore, TypeExtensionDecidesContentTypeAndEscaping) {
  struct Case {
    const char* file;
    const char* name;
    const char* content_type;
    bool escaped;
  };
  const Case cases[] = {
      {"h.html.mustache", "h", "text/html; charset=utf-8", true},
      {"hm.htm.mustache", "hm", "text/html; charset=utf-8", true},
      {"x.xml.mustache", "x", "text/xml; charset=utf-8", true},
      {"HU.HTML.mustache", "HU", "text/html; charset=utf-8", true},
      {"t.txt.mustache", "t", "text/plain; charset=utf-8", false},
      {"j.json.mustache", "j", "application/json", false},
      {"c.css.mustache", "c", "text/css; charset=utf-8", false},
      {"n.mustache", "n", "text/plain; charset=utf-8", false},
      {"u.zzz.mustache", "u", "text/plain; charset=utf-8", false},
  };
  TempDir dir;
  for (const Case& c : cases) dir.write(c.file, "<b>{{v}}</b>|{{{v}}}");
  TemplateStore store = load_ok(dir);

  const std::string value = "<script>&\"'</script>";
  const std::string escaped = "&lt;script&gt;&amp;&quot;&apos;&lt;/script&gt;";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Response response = store.render(c.name, boost::json::object{{"v", value}});
    EXPECT_EQ(response.status, http::status::ok);
    EXPECT_FALSE(response.error_document);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.body, "<b>" + (c.escaped ? escaped : value) + "</b>|" + value);
  }
}

TEST(TemplateStore, DuplicateNameKeepsTheFirstInSortedOrderAndWarns) {
  TempDir dir;
  dir.write("page.html.mustache", "from html");
  dir.write("page.txt.mustache", "from txt");
  std::optional<TemplateStore> store;
  std::string log = captured_log([&] { store.emplace(load_ok(dir)); });

  EXPECT_THAT(log, HasSubstr("Warning: Template 'page' does not have a unique source."));
  EXPECT_THAT(store->names(), ::testing::ElementsAre("page"));
  Response response = store->render("page", boost::json::object{});
  EXPECT_EQ(response.body, "from html");
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
}

TEST(TemplateStore, ParseFailureFailsTheLoadAfterLoggingTheEngineError) {
  TempDir dir;
  dir.write("good.html.mustache", "fine");
  dir.write("bad.html.mustache", "{{#open}}never closed");
  std::expected<TemplateStore, std::string> store = std::unexpected(std::string());
  std::string log = captured_log([&] { store = TemplateStore::load(dir.path()); });

  EXPECT_FALSE(store.has_value());
  EXPECT_THAT(log, HasSubstr("Unclosed section \"open\""));
  EXPECT_THAT(log, HasSubstr("'bad'"));
  EXPECT_THAT(log, HasSubstr("Error: Template initialization failed. Aborting launch."));
}

TEST(TemplateStore, UnreadableDirectoryFailsTheLoad) {
  TempDir dir;
  std::expected<TemplateStore, std::string> store = std::unexpected(std::string());
  std::string log = captured_log([&] { store = TemplateStore::load(dir.path() / "missing"); });
  EXPECT_FALSE(store.has_value());
  EXPECT_THAT(log, HasSubstr("No such file or directory"));
  EXPECT_THAT(log, HasSubstr("Error: Template initialization failed. Aborting launch."));
}

TEST(TemplateStore, EmptyDirectoryLoadsWithNoTemplates) {
  TempDir dir;
  TemplateStore store = load_ok(dir);
  EXPECT_TRUE(store.names().empty());
}

TEST(TemplateStore, MissingTemplateAnswersTheDefault500DocumentAndNamesTheKnownOnes) {
  TempDir dir;
  dir.write("packages.html.mustache", "p");
  dir.write("package_home.html.mustache", "h");
  TemplateStore store = load_ok(dir);
  Response response;
  std::string log = captured_log([&] { response = store.render("file", boost::json::object{}); });

  EXPECT_EQ(response.status, http::status::internal_server_error);
  EXPECT_TRUE(response.error_document);
  EXPECT_THAT(log, HasSubstr("Error: Template 'file' does not exist.\n"));
  EXPECT_THAT(log, HasSubstr("Known templates: package_home, packages.\n"));
  EXPECT_THAT(log, HasSubstr(dir.path().string()));
}

TEST(TemplateStore, ContextKindsMapOntoMustache) {
  TempDir dir;
  dir.write("kinds.txt.mustache",
            "big={{big}} max={{max}} neg={{neg}} real={{real}} "
            "yes={{#yes}}Y{{/yes}} no={{#no}}N{{/no}}{{^no}}!N{{/no}} "
            "null=[{{nothing}}]{{#nothing}}shown{{/nothing}}{{^nothing}}absent{{/nothing}} "
            "list={{#items}}<{{name}}:{{size}}>{{/items}} empty={{^none}}no items{{/none}} "
            "nested={{package.config.name}}");
  TemplateStore store = load_ok(dir);
  boost::json::value context = boost::json::parse(R"({
      "big": 5000000001, "max": 18446744073709551615, "neg": -3, "real": 1.5,
      "yes": true, "no": false, "nothing": null,
      "items": [{"name": "a", "size": 4294967297}, {"name": "b", "size": 0}], "none": [],
      "package": {"config": {"name": "pelk"}}})");

  Response response = store.render("kinds", context);
  EXPECT_EQ(response.status, http::status::ok);
  EXPECT_EQ(response.body,
            "big=5000000001 max=18446744073709551615 neg=-3 real=1.5 yes=Y no=!N "
            "null=[]absent list=<a:4294967297><b:0> empty=no items nested=pelk");
}

TEST(TemplateStore, ContextThatCannotBeConvertedAnswers500) {
  TempDir dir;
  dir.write("deep.html.mustache", "{{x}}");
  TemplateStore store = load_ok(dir);
  boost::json::value context = "leaf";
  for (int i = 0; i < 200; ++i) context = boost::json::object{{"x", std::move(context)}};

  Response response;
  std::string log = captured_log([&] { response = store.render("deep", context); });
  EXPECT_EQ(response.status, http::status::internal_server_error);
  EXPECT_TRUE(response.error_document);
  EXPECT_THAT(log, HasSubstr("Error: Template context failed to serialize: "));
}

TEST(TemplateStore, RenderFailureAnswers500AndLeavesTheTemplateUsable) {
  TempDir dir;
  // A partial names a context value; a value that is not a valid template fails the render.
  dir.write("partial.html.mustache", "[{{>part}}]");
  TemplateStore store = load_ok(dir);

  Response failed;
  std::string log = captured_log(
      [&] { failed = store.render("partial", boost::json::object{{"part", "{{#x}}unclosed"}}); });
  EXPECT_EQ(failed.status, http::status::internal_server_error);
  EXPECT_TRUE(failed.error_document);
  EXPECT_THAT(log, HasSubstr("Unclosed section"));
  EXPECT_THAT(log, HasSubstr("Error: Template 'partial' failed to render.\n"));

  Response again = store.render("partial", boost::json::object{{"part", "ok {{y}}"}, {"y", "<y>"}});
  EXPECT_EQ(again.status, http::status::ok);
  EXPECT_EQ(again.body, "[ok &lt;y&gt;]");
}

TEST(TemplateStore, RendersOfOneTemplateFromManyThreadsAgree) {
  TempDir dir;
  dir.write("list.html.mustache", "{{#items}}<li>{{name}} {{size}}</li>{{/items}}");
  TemplateStore store = load_ok(dir);
  boost::json::array items;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    items.push_back(boost::json::object{{"name", "f" + std::to_string(i)}, {"size", std::uint64_t(i)}});
    expected += "<li>f" + std::to_string(i) + " " + std::to_string(i) + "</li>";
  }
  boost::json::object context{{"items", items}};

  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (store.render("list", context).body != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// "{{static:PATH}}" becomes the hashed href of ./static/PATH as it is at load; a file that is not
// there keeps its plain href, and a tag whose path has other characters is an ordinary variable.
TEST(TemplateStore, StaticTagsBecomeHashedHrefs) {
  TempDir dir;
  dir.write("templates/page.html.mustache",
            "<link href=\"{{static:site.css}}\"><img src=\"{{static:gone.svg}}\">[{{static:no way}}]{{name}}");
  dir.write("static/site.css", "body { color: black }");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());  // the static directory is ./static
  auto store = TemplateStore::load(dir.path() / "templates");
  std::filesystem::current_path(before);
  ASSERT_TRUE(store) << store.error();
  const std::string body = store->render("page", boost::json::object{{"name", "x"}}).body;
  EXPECT_THAT(body, ::testing::MatchesRegex(
                        R"(<link href="/static/site\.[0-9a-f]{16}\.css"><img src="/static/gone\.svg">\[\]x)"));
}

}  // namespace
}  // namespace pelk::web
