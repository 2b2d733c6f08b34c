/*
 * Runs the package page handlers against a real directory tree and compares status, body and
 * standard output. A test writes packages under the shared data directory, builds a Request, and
 * lets run call the handler with a context made from it; the templates print their context as
 * plain text, so the body shows what the handler passed in. Output goes to the process's own
 * stdout, which is why captured_stdout wraps the call. PagesTest::SetUp empties the data
 * directory, so tests do not see one another's packages. The last tests check quote_text and its
 * table of escaped code points, without any files.
 */
#include "pages/package_pages.h"

#include "pages/package_overview.h"
#include "store/snapshot_reader.h"

#include "package/model.h"
#include "support/temp_dir.h"
#include "pages/text_quote.h"
#include "pelk_common/log.h"
#include "web/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::TempDir;

// The data directory is read from "$DATA_DIR" once per process, so the whole test program
// shares one; every test starts with an empty repos directory.
const TempDir& data_root() {
  // Both statics are set up on the first call, root first because the lambda below uses its path.
  // That first call has to come before server code reads the variable; SetUp makes it for the
  // fixture's tests.
  static TempDir root;
  static bool exported = [] {
    ::setenv("$DATA_DIR", (root.path() / "data").c_str(), 1);
    return true;
  }();
  (void)exported;
  return root;
}

// Runs the action and returns what it wrote to standard output, log lines included. The level
// stays in force afterwards, so a test that logs without this helper sets its own.
std::string captured_stdout(const std::function<void()>& action, LogLevel level = LogLevel::critical) {
  init_logging(level);
  // Text still buffered from before would otherwise be written during the capture and show up in
  // the result.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  action();
  // The log is flushed before stdout, and both before the capture ends; lines still held back
  // would be missing from the returned text.
  flush_log();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Templates that print their context in a form a test can compare.
const web::TemplateStore& dump_templates() {
  // Made once and shared by all callers. The directory is declared before the store because the
  // lambda writes the template files into it and then loads them.
  static TempDir dir;
  static web::TemplateStore store = [] {
    dir.write("packages.txt.mustache",
              "query=[{{query}}]\n{{#packages}}{{name}}|{{description}}|{{updated_at}}\n{{/packages}}");
    // Missing values are spelled out, such as null for a description and none for an empty file
    // list, so that a test can tell absent from empty.
    dir.write("package_home.txt.mustache",
              "parent=[{{parent_path}}] current=[{{current_path}}] name={{package.config.name}} "
              "description={{#package.config.description}}{{.}}{{/package.config.description}}"
              "{{^package.config.description}}null{{/package.config.description}} id={{package.meta.id}} "
              "files={{#package.files}}{{name}}:{{size}}:{{#is_dir}}dir{{/is_dir}}{{^is_dir}}file{{/is_dir}}:"
              "{{extension}},{{/package.files}}{{^package.files}}none{{/package.files}}");
    dir.write("file.txt.mustache", "file view of {{package.config.name}} ({{package.meta.id}})");
    dir.write("package_state.txt.mustache", "state={{state}} name={{package_name}} push=[{{push_command}}]");
    auto loaded = web::TemplateStore::load(dir.path());
    // A broken template throws here instead of leaving an empty store, so the first test to use it
    // fails with the loader's own message.
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
  }();
  return store;
}

// Holds the header and params from which context() makes a RequestContext. run takes it by
// non-const reference, so a test has to keep it in a named variable for the length of the call.
struct Request {
  web::RequestHeader header;
  web::RouteParams params;

  web::RequestContext context(const web::TemplateStore* templates) {
    return web::RequestContext{header, params, {}, std::nullopt, templates};
  }
};

// Both keys are put in whatever the route. An absent q is stored as an empty optional, which
// handlers must tell apart from an empty string.
Request request(std::string name = {}, std::optional<std::string> q = std::nullopt) {
  Request made;
  made.params.segments["name"] = std::move(name);
  made.params.query["q"] = std::move(q);
  return made;
}

// Takes the Response out of a handler's outcome. When the outcome holds something else, the test
// is marked failed but goes on with a default Response, because the ASSERT macros cannot be used
// in a function that returns a value.
web::Response answer(web::Outcome outcome) {
  auto* response = std::get_if<web::Response>(&outcome);
  if (response == nullptr) {
    ADD_FAILURE() << "handler forwarded";
    return {};
  }
  return std::move(*response);
}

// Gives tests an empty repos directory and helpers to fill it and to call handlers. The members
// are public: the setup lambdas in the failure table reach them through a PagesTest&, which would
// not compile if they were protected.
class PagesTest : public ::testing::Test {
 public:
  // Removes all of data, not only the packages, since a test may have deleted repos or put a plain
  // file in its place. Also called by hand where one test needs a fresh start per case.
  void SetUp() override {
    repos_ = data_root().path() / "data" / "repos";
    fs::remove_all(data_root().path() / "data");
    fs::create_directories(repos_);
  }

  // Writes DATA/repos/DIR/repo/Pelk.toml (and Package.toml when `meta` is given).
  void add_package(const std::string& dir, const std::string& pelk_toml,
                   std::optional<std::string> meta = std::nullopt) {
    data_root().write("data/repos/" + dir + "/repo/Pelk.toml", pelk_toml);
    // Without metadata the package is still listed by the search, but its own page shows only its
    // state.
    if (meta) data_root().write("data/repos/" + dir + "/Package.toml", *meta);
  }

  web::Response run(const web::Handler& handler, Request& req,
                    const web::TemplateStore* templates = &dump_templates()) {
    auto context = req.context(templates);
    return answer(handler(context));
  }

  // The listed lines of a rendered package list, sorted (the listing order is the system's).
  static std::vector<std::string> listed(const std::string& body) {
    // Skips the first line, which holds the query, then cuts at newlines. The template ends each
    // package with one, and the loop depends on that to find the end of the last line.
    std::vector<std::string> lines;
    std::size_t start = body.find('\n') + 1;
    while (start < body.size()) {
      std::size_t end = body.find('\n', start);
      lines.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  fs::path repos_;
};

TEST_F(PagesTest, SearchListsConfiguredPackagesAndFiltersByWords) {
  add_package("alpha-dir", "name = \"alpha\"\ndescription = \"Fast Parser\"\n");
  add_package("beta-dir", "name = \"beta\"\n");
  add_package("twin-dir", "name = \"alpha\"\ndescription = \"second\"\n");
  // Entries that are no package: a directory without repo/Pelk.toml and a plain file. Both are
  // passed over silently; neither may fail the page or log a warning.
  fs::create_directories(repos_ / "no-snapshot");
  data_root().write("data/repos/plain-file", "x");

  struct Case {
    std::optional<std::string> q;
    std::string query_shown;
    std::vector<std::string> lines;
  };
  // Words may match in the name or the description, in either letter case and in mid-word, and all
  // of them have to match: "fast alpha" finds the first package by description and name, but not
  // the twin, which lacks "fast". The query is shown as typed, leading space included. These
  // packages have no build date, hence 0:00.
  const Case cases[] = {
      {std::nullopt, "", {"alpha|Fast Parser|0:00", "alpha|second|0:00", "beta||0:00"}},
      {"", "", {"alpha|Fast Parser|0:00", "alpha|second|0:00", "beta||0:00"}},
      {"Parser", "Parser", {"alpha|Fast Parser|0:00"}},
      {"parser", "parser", {"alpha|Fast Parser|0:00"}},
      {"et", "et", {"beta||0:00"}},
      {" alpha", " alpha", {"alpha|Fast Parser|0:00", "alpha|second|0:00"}},
      {"fast alpha", "fast alpha", {"alpha|Fast Parser|0:00"}},
      {"nothing", "nothing", {}},
      {"<&>", "<&>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.value_or("(absent)"));
    Request req = request({}, c.q);
    web::Response response;
    // The log is captured for each query, including those that match nothing, because the
    // description lines come from reading the packages and not from the filtered result.
    std::string log = captured_stdout([&] { response = run(search_packages, req); }, LogLevel::debug);
    EXPECT_EQ(response.status, web::http::status::ok);
    EXPECT_EQ(response.body.substr(0, response.body.find('\n')), "query=[" + c.query_shown + "]");
    EXPECT_EQ(listed(response.body), c.lines);
    // At debug level, one description line per parsed package, filtered or not; the skipped
    // entries say nothing.
    EXPECT_THAT(log, HasSubstr("listed alpha-dir: Fast Parser\n"));
    EXPECT_THAT(log, HasSubstr("listed twin-dir: second\n"));
    EXPECT_THAT(log, HasSubstr("listed beta-dir: \n"));
    EXPECT_THAT(log, Not(HasSubstr("Warning")));
    EXPECT_THAT(log, Not(HasSubstr("Error")));
  }
}

TEST_F(PagesTest, SearchLogsADescriptionAsOneShortLineAtDebugLevelOnly) {
  struct Case {
    std::string description;  // TOML text
    std::string line;
  };
  // In the first case TOML turns \n into a real newline, and the log writes it back as a backslash
  // and an n. Longer texts are cut at 80 bytes and followed by their full length: 79 + 2 + 2 = 83
  // for the last one.
  const Case cases[] = {
      {"two\\nlines", "listed p: two\\nlines\n"},
      {std::string(100, 'x'), "listed p: " + std::string(80, 'x') + "... (100 bytes)\n"},
      // Cut back to a whole character: 79 bytes, then the two-byte letter that would pass 80.
      {std::string(79, 'x') + "\u00e9\u00e9", "listed p: " + std::string(79, 'x') + "... (83 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(repos_ / "p");
    add_package("p", "name = \"p\"\ndescription = \"" + c.description + "\"\n");
    Request req = request();
    // Compares the whole capture, so any additional line fails the test. The same request at
    // normal level has to write nothing at all.
    EXPECT_EQ(captured_stdout([&] { run(search_packages, req); }, LogLevel::debug), c.line);
    EXPECT_EQ(captured_stdout([&] { run(search_packages, req); }, LogLevel::normal), "");
  }
}

TEST_F(PagesTest, SearchFailuresAnswer500AfterTheirWarning) {
  struct Case {
    const char* label;
    std::function<void(PagesTest&)> setup;
    std::string warning;
  };
  // The OS failures give the full warning with its errno value: 2 for a missing path, 20 for a
  // path that is no directory, 21 for a directory read as a file. For parse failures only the
  // start is compared, as the rest is the parser's wording.
  const Case cases[] = {
      {"no repos directory", [](PagesTest& t) { fs::remove_all(t.repos_); },
       "Warning: failed to read repos directory: No such file or directory (os error 2)\n"},
      {"repos is a file",
       [](PagesTest& t) {
         fs::remove_all(t.repos_);
         data_root().write("data/repos", "");
       },
       "Warning: failed to read repos directory: Not a directory (os error 20)\n"},
      {"Pelk.toml is a directory",
       [](PagesTest& t) {
         // A sound package next to the unreadable one shows that a single bad config fails the
         // whole list instead of being left out of it.
         t.add_package("good", "name = \"good\"\n");
         fs::create_directories(t.repos_ / "dir-config" / "repo" / "Pelk.toml");
       },
       "Warning: failed to read config file: Is a directory (os error 21)\n"},
      {"invalid UTF-8", [](PagesTest& t) { t.add_package("bytes", "name = \"\xff\"\n"); },
       "Warning: failed to read config file: stream did not contain valid UTF-8\n"},
      {"missing name", [](PagesTest& t) { t.add_package("nameless", "description = \"d\"\n"); },
       "Warning: failed to parse config file: "},
      {"not TOML", [](PagesTest& t) { t.add_package("broken", "name = \n"); },
       "Warning: failed to parse config file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The framework runs SetUp once per test, not per case. Without this call the plain file left
    // at repos by the second case would be in the way of the packages the next one creates.
    SetUp();
    c.setup(*this);
    Request req = request();
    web::Response response;
    // Captured at the default critical level, so the warning has to appear even there.
    std::string log = captured_stdout([&] { response = run(search_packages, req); });
    EXPECT_EQ(response.status, web::http::status::internal_server_error);
    EXPECT_TRUE(response.body.empty());
    EXPECT_THAT(log, HasSubstr(c.warning));
  }
}

TEST_F(PagesTest, SearchWithoutThePackagesTemplateAnswersTheDefault500) {
  add_package("p", "name = \"p\"\n");
  // Loading an empty directory succeeds; the missing template is noticed only when the handler
  // asks for it.
  auto empty = TempDir();
  auto templates = web::TemplateStore::load(empty.path());
  ASSERT_TRUE(templates.has_value());
  Request req = request();
  web::Response response;
  std::string log = captured_stdout([&] { response = run(search_packages, req, &*templates); });
  EXPECT_EQ(response.status, web::http::status::internal_server_error);
  EXPECT_TRUE(response.error_document);
  EXPECT_THAT(log, HasSubstr("Error: Template 'packages' does not exist.\n"));
}

// Metadata complete enough for a package page to load; its id turns up in the rendered text as
// pkg-1.
constexpr const char* kMeta = "id = \"pkg-1\"\nlatest_build_status = \"success\"\n";

TEST_F(PagesTest, PackageMainRendersTheContextAndWritesTheConfiguredName) {
  add_package("dir-name", "name = \"Configured\"\n", kMeta);
  // Five bytes, listed with size 5. Only the part after the last dot counts as the extension, so
  // gz and not tar.gz.
  data_root().write("data/repos/dir-name/repo/big.tar.gz", "12345");
  fs::create_directories(repos_ / "dir-name" / "repo" / "src");
  Request req = request("dir-name");
  web::Response response;
  std::string out = captured_stdout([&] { response = run(make_package_page(true), req); });

  EXPECT_EQ(response.status, web::http::status::ok);
  EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  EXPECT_THAT(response.body, HasSubstr("parent=[] current=[/] name=Configured description=null id=pkg-1 files="));
  EXPECT_THAT(response.body, HasSubstr("big.tar.gz:5:file:gz,"));
  EXPECT_THAT(response.body, HasSubstr("Pelk.toml:"));
  // Only the name is compared for the directory, as the size reported for one depends on the file
  // system.
  EXPECT_THAT(response.body, HasSubstr("src:"));
  // The line carries the name from Pelk.toml, not the directory name from the URL, and nothing
  // else may be written.
  EXPECT_EQ(out, "Configured\n");
}

TEST_F(PagesTest, PackageMainLineKeepsOneLinePerView) {
  // TOML reads the \n as a real newline. Written out unchanged, the rest of the name would stand
  // on a line of its own and look like a logged error.
  add_package("p", "name = \"evil\\nError: forged\"\n", kMeta);
  Request req = request("p");
  std::string out = captured_stdout([&] { run(make_package_page(true), req); });
  EXPECT_EQ(out, "evil\\nError: forged\n");
}

TEST_F(PagesTest, PackageMainOfAnUnfinishedPackageShowsItsStateAndWritesNoLine) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string page;
  };
  // The state follows from what exists on disk: without repo/Pelk.toml there is no snapshot, even
  // if the repo directory is there; with it but without Package.toml there is no metadata. The
  // push command quotes a name with a space, so that a shell takes it as one argument.
  const Case cases[] = {
      {"made", [&] { fs::create_directories(repos_ / "made"); },
       "state=no_snapshot name=made push=[pelk push --name made .]"},
      {"tree-only", [&] { fs::create_directories(repos_ / "tree-only/repo"); },
       "state=no_snapshot name=tree-only push=[pelk push --name tree-only .]"},
      {"no meta", [&] { add_package("no meta", "name = \"listed\"\n"); },
       "state=no_metadata name=no meta push=[pelk push --name 'no meta' .]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    Request req = request(c.name);
    web::Response response;
    std::string out = captured_stdout([&] { response = run(make_package_page(true), req); });
    EXPECT_EQ(response.status, web::http::status::ok);
    EXPECT_EQ(response.body, c.page);
    EXPECT_THAT(out, Not(HasSubstr("listed")));
  }
}

TEST_F(PagesTest, PackageMainOfAnUnloadablePackageAnswersTheErrorPageAndWritesNoLine) {
  // Metadata that exists but cannot be parsed is an error with status 500, unlike absent metadata,
  // which gives a normal page showing the state.
  add_package("bad-meta", "name = \"listed\"\n", "id = [unclosed\n");
  Request req = request("bad-meta");
  web::Response response;
  std::string out = captured_stdout([&] { response = run(make_package_page(true), req); });
  EXPECT_EQ(response.status, web::http::status::internal_server_error);
  EXPECT_TRUE(response.error_document);  // the styled page where the routes' prefixes say so
  EXPECT_THAT(out, Not(HasSubstr("listed")));
}

TEST_F(PagesTest, PackageMainOfAMissingPackageAnswers404AndWritesNoLine) {
  add_package("no-meta", "name = \"listed\"\n");
  // ".." does exist on disk, as the parent of repos, and "a/b" holds a separator; both have to be
  // answered like a name that is not there.
  for (const std::string name : {"missing", "..", "a/b"}) {
    SCOPED_TRACE(name);
    Request req = request(name);
    web::Response response;
    std::string out = captured_stdout([&] { response = run(make_package_page(true), req); });
    EXPECT_EQ(response.status, web::http::status::not_found);
    EXPECT_TRUE(response.error_document);  // the test templates have no "not_found" page
    EXPECT_THAT(out, Not(HasSubstr("listed")));
  }
}

TEST_F(PagesTest, PackageMainWritesItsLineEvenWhenRenderingFails) {
  add_package("p", "name = \"shown\"\n", kMeta);
  auto empty = TempDir();
  auto templates = web::TemplateStore::load(empty.path());
  ASSERT_TRUE(templates.has_value());
  Request req = request("p");
  web::Response response;
  std::string out = captured_stdout([&] { response = run(make_package_page(true), req, &*templates); });
  EXPECT_EQ(response.status, web::http::status::internal_server_error);
  EXPECT_TRUE(response.error_document);
  // The name is written before rendering starts, so it appears although the answer is a 500. A
  // substring is enough, as the capture may also hold what was logged about the failure.
  EXPECT_THAT(out, HasSubstr("shown\n"));
}

// Points standard output at another descriptor for the life of the object.
class StdoutRedirect {
 public:
  // Flushes first, so that text already buffered still goes to the old output. A duplicate of the
  // old descriptor is kept before it is replaced or, for a negative argument, closed; without it
  // there would be no way back.
  explicit StdoutRedirect(int replacement) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (replacement >= 0) {
      ::dup2(replacement, STDOUT_FILENO);
    } else {
      ::close(STDOUT_FILENO);
    }
  }
  ~StdoutRedirect() {
    // A failed write leaves the error flag set on the stdout stream. Restoring the descriptor does
    // not reset it, so it is cleared here, or later tests could see an error that is no longer
    // there.
    std::clearerr(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::clearerr(stdout);
  }

 private:
  // Duplicate of the original standard output, owned by this object: put back and then closed in
  // the destructor.
  int saved_ = -1;
};

TEST_F(PagesTest, PackageMainFailsOnABrokenStdoutButNotOnAClosedOne) {
  add_package("p", "name = \"p\"\n", kMeta);
  // Set directly, because captured_stdout would put its own file in place of the descriptor this
  // test replaces.
  init_logging(LogLevel::critical);
  // Writing to a pipe without readers raises SIGPIPE, which by default ends the process. Ignored,
  // the write returns EPIPE instead and the handler can report it. The previous handling is
  // restored at the end.
  auto previous = std::signal(SIGPIPE, SIG_IGN);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);  // nobody reads: writing fails with EPIPE
  {
    StdoutRedirect redirect(pipe_ends[1]);
    Request req = request("p");
    auto context = req.context(&dump_templates());
    try {
      make_package_page(true)(context);
      ADD_FAILURE() << "a broken standard output must fail the request";
    } catch (const std::system_error& error) {
      // The error code has to reach the caller unchanged, not just any exception.
      EXPECT_EQ(error.code().value(), EPIPE);
    }
  }
  ::close(pipe_ends[1]);

  {
    // Closes standard output altogether. A server started without one must still answer, so here
    // the line is dropped and the page rendered as usual.
    StdoutRedirect redirect(-1);
    Request req = request("p");
    auto context = req.context(&dump_templates());
    web::Response response = answer(make_package_page(true)(context));
    EXPECT_EQ(response.status, web::http::status::ok);
  }
  std::signal(SIGPIPE, previous);
}

// Requests that ask at once for the overview of one README version get the one made for the
// first of them: the others wait for it rather than render the same README again.
TEST_F(PagesTest, OneOverviewIsMadePerReadmeVersionHoweverManyAskAtOnce) {
  // A README of some 400 KiB takes a while to render, which gives the other requests time to
  // arrive while the first is still at work.
  std::string readme;
  while (readme.size() < 400 * 1024) readme += "Some *text* with [a link](x.md) and `code`.\n\n";
  add_package("busy", "name = \"busy\"\n", "id = \"b\"\n");
  data_root().write("data/repos/busy/repo/README.md", readme);
  // Stamps are trusted once settled, two seconds after the last change.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  // Local to the test, so it starts empty and its byte count at the end comes from these requests
  // alone.
  OverviewCache cache;
  constexpr int kRequests = 8;
  // Sized in advance and never resized while the threads run. Each writes only its own element,
  // and they are joined before any is read, so no lock is needed.
  std::vector<std::shared_ptr<const PackageOverview>> made(kRequests);
  std::atomic<int> ready = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i) {
    // i is captured by value, since the loop changes it while the threads run; the rest is shared
    // by reference.
    requests.emplace_back([&, i] {
      auto snapshot = store::OpenSnapshot::open("busy");
      ASSERT_TRUE(snapshot.has_value());
      // Counts the threads that have their snapshot open. They spin until all eight are there, so
      // opening files does not spread out the calls to the cache.
      ++ready;
      while (ready.load() < kRequests) std::this_thread::yield();  // all ask at once
      made[i] = cache.overview("busy", *snapshot);
    });
  }
  for (auto& request : requests) request.join();
  ASSERT_NE(made[0], nullptr);
  ASSERT_TRUE(made[0]->readme.has_value());
  EXPECT_THAT(made[0]->readme->html, HasSubstr("<em>text</em>"));
  // Compares pointers, not contents: two equal overviews made separately would fail here.
  for (int i = 1; i < kRequests; ++i) EXPECT_EQ(made[i], made[0]) << "request " << i << " made its own";
  // One footprint in total shows that the overview was stored and counted once; a second copy
  // would raise the sum.
  EXPECT_EQ(cache.bytes(), OverviewCache::footprint("busy", *made[0]));
}

TEST_F(PagesTest, RepoFileRendersThePackageWhateverThePath) {
  add_package("p", "name = \"viewer\"\n", kMeta);
  // An existing file, a missing one, an empty path and a directory give the same text, because the
  // template shows only the package.
  for (const std::string path : {"Pelk.toml", "missing/file.c", "", "src"}) {
    Request req = request("p");
    req.params.segments["path"] = path;
    web::Response response = run(repo_file, req);
    EXPECT_EQ(response.status, web::http::status::ok);
    EXPECT_EQ(response.body, "file view of viewer (pkg-1)");
  }
  Request missing = request("nope");
  missing.params.segments["path"] = "x";
  // A missing package is a 500 on this route, where the package page answers 404.
  EXPECT_EQ(run(repo_file, missing).status, web::http::status::internal_server_error);
}

TEST_F(PagesTest, PlainTextRoutesAnswerFromTheRequestAlone) {
  fs::remove_all(repos_);  // nothing on disk
  struct Case {
    web::Outcome (*handler)(web::RequestContext&);
    std::string name;
    std::optional<std::string> q;
    // Kept apart from the text values because numeric segments have a map of their own; it is
    // filled only for routes that take an id.
    std::optional<std::uint64_t> id;
    std::string body;
  };
  // An absent q shows as None and an empty one as Some(""). The query is quoted and escaped, the
  // package name is written as it is. The last id is the largest 64-bit value and would come out
  // negative if it were handled as signed.
  const Case cases[] = {
      {search_repo_files, "foo", std::nullopt, {}, "Search within foo for None"},
      {search_repo_files, "foo", "", {}, "Search within foo for Some(\"\")"},
      {search_repo_files, "a b+c", "x y", {}, "Search within a b+c for Some(\"x y\")"},
      {search_repo_files, "foo", "say \"hi\"\n", {}, "Search within foo for Some(\"say \\\"hi\\\"\\n\")"},
      {list_artifacts, "no such package", {}, {}, "Artifacts for package no such package"},
      {artifact_detail, "p+q", {}, 7, "Artifact 7 details for package p+q"},
      {artifact_detail, "p", {}, 18446744073709551615ull, "Artifact 18446744073709551615 details for package p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request req = request(c.name, c.q);
    if (c.id) req.params.numbers["id"] = *c.id;
    // No template store is given, so these handlers have to answer without one.
    web::Response response = run(c.handler, req, nullptr);
    EXPECT_EQ(response.status, web::http::status::ok);
    EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(QuoteText, EscapesLikeTheFileSearchShowsIt) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"back\\slash \"quote\" 'single'", R"("back\\slash \"quote\" 'single'")"},
      {"tab\tlf\ncr\r", R"("tab\tlf\ncr\r")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85 \xc2\xa0", R"("\u{85} \u{a0}")"},                       // C1 control, no-break space
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\xb4", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\xb4\""},
      {"e\xcc\x81", R"("e\u{301}")"},                                    // combining acute accent
      {"\xe2\x80\x8b\xe2\x80\x8d\xe2\x80\xa8", R"("\u{200b}\u{200d}\u{2028}")"},
      {"\xef\xbb\xbf\xc2\xad", R"("\u{feff}\u{ad}")"},                     // BOM, soft hyphen
      {"\xef\xb8\x8f", R"("\u{fe0f}")"},                                 // variation selector
      {"\xee\x80\x80", R"("\u{e000}")"},                                 // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                      // emoji stays
      {"\xf3\xa0\x84\x80", R"("\u{e0100}")"},                            // variation selector supplement
      {"\xff", "\"\xef\xbf\xbd\""},                                      // invalid byte: U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_text(c.input), c.quoted);
  }
}

TEST(QuoteText, TableCoversTheEscapedCategories) {
  // Includes both ends of the combining marks from U+0300 to U+036F, and the last code point there
  // is, U+10FFFF.
  for (char32_t code_point : {U'\0', U'\x1f', U'\x7f', U'\x9f', U'\xad', U'\u0300', U'\u036f', U'\u0483',
                              U'\u0591', U'\u064b', U'\u0e31', U'\u1ab0', U'\u1dc0', U'\u200c', U'\u200f',
                              U'\u202e', U'\u2060', U'\u2064', U'\u20d0', U'\ufe00', U'\ufe20', U'\ufeff',
                              U'\uffff', U'\U000e0001', U'\U000e01ef', U'\U000f0000', U'\U0010ffff'}) {
    EXPECT_TRUE(needs_unicode_escape(code_point)) << std::hex << static_cast<unsigned>(code_point);
  }
  // Several sit right next to an escaped range: U+00A1 follows the no-break space and U+0370 the
  // combining marks. U+FFFD has to stay unescaped, as quote_text puts it in place of invalid
  // bytes.
  for (char32_t code_point : {U' ', U'~', U'A', U'\xa1', U'\xe9', U'\u0370', U'\u05d0', U'\u0e01', U'\u3042',
                              U'\ufffd', U'\U0001f600'}) {
    EXPECT_FALSE(needs_unicode_escape(code_point)) << std::hex << static_cast<unsigned>(code_point);
  }
}

}  // namespace
}  // namespace pelk
