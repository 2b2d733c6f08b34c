#include "api/package_api.h"

#include "package/model.h"
#include "support/store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <variant>

namespace pelk {
namespace {

namespace fs = std::filesystem;
namespace http = web::http;
using ::testing::HasSubstr;

// What a handler answered, in a form that compares easily.
struct Answer {
  unsigned status = 0;
  bool forwarded = false;
  std::string content_type;
  std::string body;
};

Answer answer_of(const web::Outcome& outcome) {
  if (const auto* forward = std::get_if<web::Forward>(&outcome)) {
    return {static_cast<unsigned>(forward->status), true, "", ""};
  }
  const auto& response = std::get<web::Response>(outcome);
  return {static_cast<unsigned>(response.status), false, response.content_type, response.body};
}

class ApiHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_test_data_dir(); }

  Answer post_create(std::string body) {
    web::RequestContext context{header_, params_, std::move(body), std::nullopt, nullptr};
    return answer_of(create_repo(context));
  }
  Answer get(web::Outcome (*handler)(web::RequestContext&), std::string name) {
    web::RouteParams params;
    params.segments["name"] = std::move(name);
    web::RequestContext context{header_, params, {}, std::nullopt, nullptr};
    return answer_of(handler(context));
  }

  static fs::path repos() { return test::test_data_dir() / "repos"; }
  // Every directory below the data directory, relative to it.
  static std::vector<std::string> tree() {
    std::vector<std::string> found;
    if (!fs::exists(test::test_data_dir())) return found;
    for (const auto& entry : fs::recursive_directory_iterator(test::test_data_dir())) {
      found.push_back(fs::relative(entry.path(), test::test_data_dir()).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  web::RequestHeader header_;
  web::RouteParams params_;
};

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Bodies that cannot be read (400) or have the wrong shape (422) end before the disk is touched;
// acceptable bodies create exactly repos/NAME.
TEST_F(ApiHandlerTest, CreateRepoBodyTable) {
  constexpr unsigned kUnreadable = 400, kWrongShape = 422;
  struct Case {
    const char* label;
    std::string body;
    unsigned forward;        // 0: the body is accepted
    std::string created{};   // the directory it creates below repos
  };
  const Case cases[] = {
      {"empty body", "", kUnreadable},
      {"open brace", "{", kUnreadable},
      {"arrays nested 100,000 deep", nested(100'000, "[", "]"), kUnreadable},
      {"objects nested 100,000 deep", nested(100'000, "{\"a\":", "}"), kUnreadable},
      {"name member nested 100,000 deep", "{\"name\":\"x\",\"a\":" + nested(100'000, "[", "]") + "}", kUnreadable},
      {"invalid UTF-8 in the name", "{\"name\":\"a\xFF\"}", kUnreadable},
      {"invalid UTF-8 in an ignored member", "{\"name\":\"a\",\"b\":\"\xC0\xAF\"}", kUnreadable},
      {"encoded surrogate", "{\"name\":\"\xED\xA0\x80\"}", kUnreadable},
      {"NUL inside the name", std::string("{\"name\":\"a\0b\"}", 14), kUnreadable},
      {"NUL after the document", std::string("{\"name\":\"a\"}\0", 13), kUnreadable},
      {"trailing garbage", "{\"name\":\"a\"} x", kUnreadable},
      {"second document", "{\"name\":\"a\"}{}", kUnreadable},
      {"trailing comma", "{\"name\":\"a\",}", kUnreadable},
      {"comment", "{\"name\":\"a\"} // c", kUnreadable},
      {"single quotes", "{'name':'a'}", kUnreadable},
      {"empty object", "{}", kWrongShape},
      {"empty array", "[]", kWrongShape},
      {"two elements", "[\"a\",\"b\"]", kWrongShape},
      {"number element", "[5]", kWrongShape},
      {"bare string", "\"alpha\"", kWrongShape},
      {"bare number", "5", kWrongShape},
      {"null", "null", kWrongShape},
      {"name as number", "{\"name\":5}", kWrongShape},
      {"name as null", "{\"name\":null}", kWrongShape},
      {"name as object", "{\"name\":{\"name\":\"x\"}}", kWrongShape},
      {"name as array", "{\"name\":[\"x\"]}", kWrongShape},
      {"name twice", "{\"name\":\"a\",\"name\":\"b\"}", kWrongShape},
      {"name twice, once spelt with an escape", "{\"name\":\"a\",\"na\\u006de\":\"b\"}", kWrongShape},
      {"name only nested deeper", "{\"x\":{\"name\":\"inner\"}}", kWrongShape},
      {"letter as \\u escape", "{\"name\":\"\\u0041\"}", kWrongShape},
      {"escaped slash", "{\"name\":\"a\\/b\"}", kWrongShape},
      {"escape at the end", "{\"name\":\"ab\\n\"}", kWrongShape},
      {"escaped quote", "{\"name\":\"a\\\"b\"}", kWrongShape},
      {"escape in the array form", "[\"\\u0041\"]", kWrongShape},
      {"name with other members", "{\"other\":[1,{\"name\":5}],\"name\":\"alpha\",\"z\":null}", 0, "alpha"},
      {"array form", "[\"alpha\"]", 0, "alpha"},
      {"whitespace around", " \n\t{ \"name\" : \"alpha\" }\r\n ", 0, "alpha"},
      {"key spelt with an escape", "{\"na\\u006de\":\"keyed\"}", 0, "keyed"},
      {"escapes in other members", "{\"d\":\"\\u0000\\n\",\"name\":\"alpha\"}", 0, "alpha"},
      {"huge number elsewhere", "{\"name\":\"big\",\"n\":1e999999,\"m\":" + std::string(100'000, '9') + "}", 0,
       "big"},
      {"non-ASCII name", "{\"name\":\"caf\xC3\xA9 \xE5\x90\x8D\"}", 0, "caf\xC3\xA9 \xE5\x90\x8D"},
      {"spaces only", "{\"name\":\"   \"}", 0, "   "},
      {"dots inside", "{\"name\":\"a...\"}", 0, "a..."},
      {"deep but allowed ignored member", "{\"name\":\"alpha\",\"a\":" + nested(100, "[", "]") + "}", 0, "alpha"},
  };
  for (const auto& c : cases) {
    test::reset_test_data_dir();
    test::LogCapture log;
    Answer answer = post_create(c.body);
    if (c.forward != 0) {
      EXPECT_TRUE(answer.forwarded) << c.label;
      EXPECT_EQ(answer.status, c.forward) << c.label;
      EXPECT_THAT(log.text(), HasSubstr("warning|pelk_server|JSON body of create_repo refused: ")) << c.label;
      EXPECT_EQ(tree(), std::vector<std::string>{}) << c.label;
    } else {
      EXPECT_FALSE(answer.forwarded) << c.label;
      EXPECT_EQ(answer.status, 200u) << c.label;
      EXPECT_EQ(answer.body, "") << c.label;
      EXPECT_EQ(answer.content_type, "") << c.label;
      EXPECT_EQ(tree(), (std::vector<std::string>{"repos", "repos/" + c.created})) << c.label;
    }
  }
}

TEST_F(ApiHandlerTest, CreateRepoRefusalsAreStatus200Text) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"name":""})", "Repository name cannot be empty!"},
      {R"([""])", "Repository name cannot be empty!"},
      {R"({"name":"a/b"})", "Invalid repository name!"},
      {R"({"name":".."})", "Invalid repository name!"},
      {R"({"name":"."})", "Invalid repository name!"},
      {R"({"name":"/"})", "Invalid repository name!"},
      // Names that are one path component but that creation refuses, before the disk too.
      {R"({"name":"..."})", "Invalid repository name: it cannot begin with \".\" (a name beginning with \".\" is "
                            "hidden, one beginning with \"-\" is read as an option by command-line tools)."},
      {"{\"name\":\"" + std::string(300, 'n') + "\"}",
       "Invalid repository name: it is 300 bytes long, and a name may have at most 255 bytes (in UTF-8)."},
      {"{\"name\":\"a\x7f\"}",
       "Invalid repository name: it holds the invisible control or format character U+007F at byte 1; a name must "
       "show all it holds."},
  };
  for (const auto& c : cases) {
    Answer answer = post_create(c.body);
    EXPECT_FALSE(answer.forwarded) << c.body;
    EXPECT_EQ(answer.status, 200u) << c.body;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, c.message) << c.body;
    EXPECT_FALSE(fs::exists(test::test_data_dir())) << c.body;
  }
}

TEST_F(ApiHandlerTest, CreateRepoMakesDirectoriesWithTheUmaskApplied) {
  mode_t previous = ::umask(027);
  Answer answer = post_create(R"({"name":"alpha"})");
  ::umask(previous);
  EXPECT_EQ(answer.body, "");
  for (const fs::path& made : {test::test_data_dir(), repos(), repos() / "alpha"}) {
    struct stat status {};
    ASSERT_EQ(::stat(made.c_str(), &status), 0) << made;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0750u) << made;
  }
  EXPECT_TRUE(fs::is_empty(repos() / "alpha"));
}

TEST_F(ApiHandlerTest, AnythingAtThePackagePathCountsAsExisting) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"directory", [] { fs::create_directories(repos() / "alpha"); }},
      {"regular file",
       [] {
         fs::create_directories(repos());
         std::ofstream(repos() / "alpha") << "x";
       }},
      {"link to a directory",
       [] {
         fs::create_directories(repos() / "target");
         fs::create_directory_symlink("target", repos() / "alpha");
       }},
  };
  for (const auto& c : cases) {
    test::reset_test_data_dir();
    c.prepare();
    test::LogCapture log;
    Answer answer = post_create(R"({"name":"alpha"})");
    EXPECT_EQ(answer.status, 200u) << c.label;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.label;
    EXPECT_EQ(answer.body, "This repository already exists!") << c.label;
    EXPECT_EQ(log.text(), "info|pelk_server|Attempt to create repository 'alpha' which already exists.\n") << c.label;
  }
}

TEST_F(ApiHandlerTest, SecondCreationOfTheSameNameIsRefused) {
  EXPECT_EQ(post_create(R"({"name":"alpha"})").body, "");
  EXPECT_EQ(post_create(R"(["alpha"])").body, "This repository already exists!");
}

TEST_F(ApiHandlerTest, FailedCreationLogsTheSystemError) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string name;
    std::string cause;
  };
  const Case cases[] = {
      {"repos is a regular file",
       [] {
         fs::create_directories(test::test_data_dir());
         std::ofstream(repos()) << "x";
       },
       "alpha", "Not a directory (os error 20)"},
      {"dangling link at the package path",
       [] {
         fs::create_directories(repos());
         fs::create_symlink("nowhere", repos() / "alpha");
       },
       "alpha", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    test::reset_test_data_dir();
    c.prepare();
    test::LogCapture log;
    Answer answer = post_create("{\"name\":\"" + c.name + "\"}");
    EXPECT_EQ(answer.status, 200u) << c.label;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.label;
    EXPECT_EQ(answer.body, "Internal server error") << c.label;
    EXPECT_EQ(log.text(), "error|pelk_server|Attempted to create package with name " + c.name + " - Error: " +
                              c.cause + ",\n")
        << c.label;
  }
}

TEST_F(ApiHandlerTest, LogLinesCarryNamesWithoutLineBreaks) {
  test::LogCapture log;
  // JSON strings hold no raw control characters below 0x20, and creation refuses DEL: such a name
  // is refused before the disk is asked whether it exists, and never reaches the log.
  EXPECT_THAT(post_create("{\"name\":\"a\x7f\"}").body, HasSubstr("U+007F"));
  EXPECT_EQ(log.text(), "");
}

TEST_F(ApiHandlerTest, GetPkgAnswersMetaAndConfigByteForByte) {
  fs::create_directories(repos() / "alpha" / "repo");
  std::ofstream(repos() / "alpha" / "repo" / "Pelk.toml")
      << "name = \"Alpha \\\"A\\\" caf\xC3\xA9\"\nremote_url = \"https://x/a.git\"\n"
         "binaries = [[\"t\", \"bin/t\"], {name = \"u\", path = \"bin/u\"}]\n";
  std::ofstream(repos() / "alpha" / "Package.toml") << "id = \"alpha-1\"\nlatest_build_id = \"9\"\nextra = 1\n";
  std::ofstream(repos() / "alpha" / "repo" / "README.md") << "readme";

  Answer answer = get(get_pkg, "alpha");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body,
            "[{\"id\":\"alpha-1\",\"latest_build_date\":null,\"latest_build_status\":null,\"latest_build_id\":\"9\"},"
            "{\"name\":\"Alpha \\\"A\\\" caf\xC3\xA9\",\"description\":null,\"remote_url\":\"https://x/a.git\","
            "\"binaries\":[{\"name\":\"t\",\"path\":\"bin/t\"},{\"name\":\"u\",\"path\":\"bin/u\"}]}]");
}

TEST_F(ApiHandlerTest, GetPkgAnswers404ForPackagesThatCannotBeLoaded) {
  fs::create_directories(repos() / "created");
  fs::create_directories(repos() / "pushed" / "repo");
  std::ofstream(repos() / "pushed" / "repo" / "Pelk.toml") << "name = \"p\"\n";
  for (std::string name : {"created", "pushed", "missing", "..", ".", "caf\xC3\xA9"}) {
    Answer answer = get(get_pkg, name);
    EXPECT_EQ(answer.status, 404u) << name;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "repo with name " + name + " does not exist");
  }
}

Answer list_with_query(std::optional<std::string> query) {
  web::RequestHeader header;
  web::RouteParams params;
  params.query["q"] = std::move(query);
  web::RequestContext context{header, params, {}, std::nullopt, nullptr};
  return answer_of(list_packages(context));
}

// The list searches as the list page does (every word in the directory name, configured name or
// description, letter case ignored) and answers in its order: the query as a whole name first,
// then names that start with it, then the rest, each by name ignoring letter case. Entries without
// a snapshot config are not packages.
TEST_F(ApiHandlerTest, ListPackagesSearchesAndRanksLikeTheListPage) {
  auto add = [](const std::string& dir, const std::string& config, const std::string& meta) {
    fs::create_directories(repos() / dir / "repo");
    std::ofstream(repos() / dir / "repo" / "Pelk.toml") << config;
    if (!meta.empty()) std::ofstream(repos() / dir / "Package.toml") << meta;
  };
  add("alpha", "name = \"Alpha\"\ndescription = \"Fast Parser\"\n",
      "id = \"a\"\nlatest_build_status = \"success\"\nlatest_build_date = \"2024-01-02\"\n");
  add("Beta", "name = \"beta\"\n", "");
  add("gamma", "name = \"g\"\ndescription = \"second\"\n", "id = \"g\"\nlatest_build_status = \"failure\"\n");
  add("parser", "name = \"parser\"\n", "");
  fs::create_directories(repos() / "created-only");
  std::ofstream(repos() / "plain-file") << "x";

  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> names;  // in the order answered
  };
  const Case cases[] = {
      {std::nullopt, {"alpha", "Beta", "gamma", "parser"}},
      {"", {"alpha", "Beta", "gamma", "parser"}},
      {"  ", {"alpha", "Beta", "gamma", "parser"}},
      {"Parser", {"parser", "alpha"}},
      {"PARSER ", {"parser", "alpha"}},
      {"fast parser", {"alpha"}},
      {"parser fast", {"alpha"}},
      {"fast json", {}},
      {"et", {"Beta"}},
      {"alpha", {"alpha"}},  // the directory name is searched as well as the configured name
      {"a", {"alpha", "Beta", "gamma", "parser"}},
      {"g", {"gamma"}},
      {"pa", {"parser", "alpha"}},
      {"sec", {"gamma"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(absent)"));
    Answer answer = list_with_query(c.query);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/json");
    boost::json::value document = boost::json::parse(answer.body);
    std::vector<std::string> names;
    for (const auto& entry : document.as_array()) names.emplace_back(entry.at("name").as_string());
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ApiHandlerTest, ListPackagesEntriesCarryNullForWhatIsMissing) {
  struct Case {
    std::string config;
    std::string meta;  // "-" for no Package.toml
    std::string entry;
  };
  const Case cases[] = {
      {"name = \"Full\"\ndescription = \"d\"\n",
       "id = \"x\"\nlatest_build_status = \"success\"\nlatest_build_date = \"2024-01-02\"\n",
       R"({"name":"pkg","config_name":"Full","description":"d","latest_build_status":"success",)"
       R"("latest_build_date":"2024-01-02"})"},
      {"name = \"Bare\"\n", "-",
       R"({"name":"pkg","config_name":"Bare","description":null,"latest_build_status":null,)"
       R"("latest_build_date":null})"},
      {"name = \"NoId\"\n", "latest_build_status = \"running\"\n",
       R"({"name":"pkg","config_name":"NoId","description":null,"latest_build_status":"running",)"
       R"("latest_build_date":null})"},
      {"name = \"Broken\"\n", "latest_build_status = [\n",
       R"({"name":"pkg","config_name":"Broken","description":null,"latest_build_status":null,)"
       R"("latest_build_date":null})"},
      {"name = \"Typed\"\n", "latest_build_date = 2024-01-02\n",
       R"({"name":"pkg","config_name":"Typed","description":null,"latest_build_status":null,)"
       R"("latest_build_date":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    test::reset_test_data_dir();
    fs::create_directories(repos() / "pkg" / "repo");
    std::ofstream(repos() / "pkg" / "repo" / "Pelk.toml") << c.config;
    if (c.meta != "-") std::ofstream(repos() / "pkg" / "Package.toml") << c.meta;
    Answer answer = list_with_query(std::nullopt);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "[" + c.entry + "]");
  }
}

TEST_F(ApiHandlerTest, ListPackagesFailsWhereTheListPageFails) {
  struct Case {
    const char* label;
    std::function<void()> setup;
    std::string warning;
  };
  const Case cases[] = {
      {"no repos directory", [] {}, "warning|pelk_server|failed to read repos directory: No such file or directory"},
      {"unparsable config",
       [] {
         fs::create_directories(repos() / "broken" / "repo");
         std::ofstream(repos() / "broken" / "repo" / "Pelk.toml") << "name = \n";
       },
       "warning|pelk_server|failed to parse config file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::reset_test_data_dir();
    c.setup();
    test::LogCapture log;
    Answer answer = list_with_query(std::nullopt);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    EXPECT_THAT(log.text(), HasSubstr(c.warning));
  }
}

TEST_F(ApiHandlerTest, ListPackagesKeepsTheDocumentValidForAnyDirectoryName) {
  const std::string raw_name = "bad\xFFname";
  fs::create_directories(repos() / raw_name / "repo");
  std::ofstream(repos() / raw_name / "repo" / "Pelk.toml") << "name = \"n\"\n";
  Answer answer = list_with_query(std::nullopt);
  ASSERT_EQ(answer.status, 200u);
  boost::json::value document = boost::json::parse(answer.body);
  EXPECT_EQ(document.as_array().at(0).at("name").as_string(), "bad\xEF\xBF\xBDname");
}

TEST_F(ApiHandlerTest, DownloadArtifactIsAFixedText) {
  for (std::string name : {"alpha", "..", "a/b"}) {
    Answer answer = get(download_artifact, name);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Download artifact");
  }
  EXPECT_FALSE(fs::exists(test::test_data_dir()));
}

}  // namespace
}  // namespace pelk
