#include "api/package_document.h"

#include "support/store_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

fs::path package_path(const std::string& name) { return test::test_data_dir() / "repos" / name; }

// A complete package: Pelk.toml and a subdirectory in the snapshot, and Package.toml.
void make_package(const std::string& name) {
  write(package_path(name) / "repo/Pelk.toml", "name = \"" + name + "\"\ndescription = \"first\"\n");
  write(package_path(name) / "repo/src/main.c", "int main() { return 0; }\n");
  write(package_path(name) / "Package.toml", "id = \"" + name + "-1\"\nlatest_build_status = \"success\"\n");
}

FileStamp tree_stamp(const std::string& name) {
  struct stat status {};
  EXPECT_EQ(::stat((package_path(name) / "repo").c_str(), &status), 0);
  return FileStamp::of(status);
}

struct DocumentAnswer {
  unsigned status = 0;
  std::string body;
};

DocumentAnswer answer(const std::string& name, web::ResponseCache& cache) {
  web::Response response = package_document_response(name, cache);
  return {static_cast<unsigned>(response.status), response.body};
}

// A change to one of the files an answer was made from, and what the next answer shows.
struct Change {
  std::string what;
  std::function<void(const fs::path& package)> before_settling;  // extra files the change needs
  std::function<void(const fs::path& package)> apply;
  unsigned status;
  std::string shows;  // a part of the 200 body, or the 404 text
};

const std::vector<Change>& changes() {
  static const std::vector<Change> table = {
      {"Pelk.toml rewritten in place", nullptr,
       [](const fs::path& p) { write(p / "repo/Pelk.toml", "name = \"x\"\ndescription = \"second\"\n"); }, 200,
       "\"description\":\"second\""},
      {"Package.toml rewritten in place", nullptr,
       [](const fs::path& p) { write(p / "Package.toml", "id = \"x-2\"\nlatest_build_status = \"failed\"\n"); }, 200,
       "\"latest_build_status\":\"failed\""},
      {"Package.toml removed", nullptr, [](const fs::path& p) { fs::remove(p / "Package.toml"); }, 404,
       "does not exist"},
      {"the snapshot directory swapped for another, as a push does",
       [](const fs::path& p) { write(p / "staged/Pelk.toml", "name = \"pushed\"\n"); },
       [](const fs::path& p) {
         fs::rename(p / "repo", p / "retired");
         fs::rename(p / "staged", p / "repo");
       },
       200, "\"name\":\"pushed\",\"description\":null"},
      {"a dangling link added at the snapshot's top", nullptr,
       [](const fs::path& p) { fs::create_symlink("missing-target", p / "repo/dangling"); }, 404, "does not exist"},
      {"the target of a top-level link removed below the top",
       [](const fs::path& p) { fs::create_symlink("src/main.c", p / "repo/main-link"); },
       [](const fs::path& p) { fs::remove(p / "repo/src/main.c"); }, 404, "does not exist"},
  };
  return table;
}

// Answers are kept only from files changed two seconds or more before the reading: every package
// the tests use is made first, and waited for once.
class PackageDocumentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::reset_test_data_dir();
    for (std::size_t i = 0; i < changes().size(); ++i) {
      make_package(case_name(i));
      if (changes()[i].before_settling) changes()[i].before_settling(package_path(case_name(i)));
    }
    make_package("periodic");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  static std::string case_name(std::size_t index) { return "case" + std::to_string(index); }
};

TEST_F(PackageDocumentTest, AKeptAnswerGivesWayToAChangeOfAnyFileItWasMadeFrom) {
  web::ResponseCache cache(1 << 20);  // no recheck period: every request looks at the stamps
  for (std::size_t i = 0; i < changes().size(); ++i) {
    const Change& change = changes()[i];
    const std::string name = case_name(i);
    SCOPED_TRACE(change.what);
    const DocumentAnswer first = answer(name, cache);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_TRUE(cache.find(name, tree_stamp(name)));  // kept: its files had settled
    const DocumentAnswer again = answer(name, cache);
    EXPECT_EQ(again.body, first.body);

    change.apply(package_path(name));
    const DocumentAnswer after = answer(name, cache);
    EXPECT_EQ(after.status, change.status);
    EXPECT_THAT(after.body, HasSubstr(change.shows));
    if (change.status == 404) {
      EXPECT_EQ(after.body, "repo with name " + name + " does not exist");
    }
    // Made from files changed just now: made afresh at each request, never kept.
    EXPECT_EQ(answer(name, cache).body, after.body);
    EXPECT_FALSE(cache.find(name, tree_stamp(name)));
  }
}

TEST_F(PackageDocumentTest, WithinTheRecheckPeriodOnlyAForgetShowsAChange) {
  web::ResponseCache cache(1 << 20, std::chrono::hours(1));
  const DocumentAnswer first = answer("periodic", cache);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_THAT(first.body, HasSubstr("\"latest_build_status\":\"success\""));

  write(package_path("periodic") / "Package.toml", "id = \"periodic-2\"\nlatest_build_status = \"failed\"\n");
  EXPECT_EQ(answer("periodic", cache).body, first.body);  // not looked at again within the period
  cache.forget("periodic");                                // what a push through this process does
  EXPECT_THAT(answer("periodic", cache).body, HasSubstr("\"latest_build_status\":\"failed\""));
}

TEST(PackageDocument, TheRouteRechecksWithinTheSettledTime) {
  // A change by another process must show before it has settled.
  EXPECT_GT(kDocumentRecheckPeriod.count(), 0);
  EXPECT_LT(kDocumentRecheckPeriod, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelk
