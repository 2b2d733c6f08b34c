// Two real servers on one data directory, each keeping the metadata answer of a package: a push
// through one is seen by it at once and by the other within the settled time, and an edit by hand
// is seen by both once it has settled. No answer is ever one that no state of the files gives.

#include "server/server_process.h"
#include "server/snapshot_tree.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKeptPackage = "kept";

// The answer for a snapshot whose Pelk.toml has `description` and a Package.toml with `status`.
std::string document(const std::string& status, const std::string& description) {
  return "[{\"id\":\"kept-1\",\"latest_build_date\":null,\"latest_build_status\":\"" + status +
         "\",\"latest_build_id\":null},{\"name\":\"kept\",\"description\":\"" + description +
         "\",\"remote_url\":null,\"binaries\":[]}]";
}

Tree snapshot_tree(const std::string& description) {
  return Tree{{"Pelk.toml", file_entry("name = \"kept\"\ndescription = \"" + description + "\"\n")},
              {"src/main.c", file_entry("int main() { return 0; }\n")}};
}

void write_meta(const fs::path& package, const std::string& status) {
  std::ofstream(package / "Package.toml") << "id = \"kept-1\"\nlatest_build_status = \"" << status << "\"\n";
}

class KeptMetadata : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> launch() const {
    ServerOptions options;
    options.data_dir = data_;
    return std::make_unique<ServerProcess>(std::move(options));
  }
  std::string archive_of(const std::string& description) {
    const fs::path source = scratch_.path() / ("tree-" + description);
    write_tree(source, snapshot_tree(description));
    return pack_with_tar(source, scratch_.path() / ("archive-" + description + ".tar.gz"));
  }
  static std::string metadata(const ServerProcess& server) {
    HttpResponse answer = server.get("/api/pkg/" + kKeptPackage);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return answer.body;
  }
  static void push(const ServerProcess& server, const std::string& archive) {
    HttpResponse answer = server.request("POST", "/api/pkg/" + kKeptPackage + "/push", archive);
    ASSERT_EQ(answer.status, 200u) << answer.body;
  }

  // Asks each server again and again until a change made just now has settled; every answer must
  // be one of the server's allowed ones.
  static void until_settled(const std::vector<std::pair<const ServerProcess*, std::set<std::string>>>& allowed) {
    const auto settled_at = std::chrono::steady_clock::now() + 2100ms;
    while (std::chrono::steady_clock::now() < settled_at) {
      for (const auto& [server, answers] : allowed) {
        const std::string seen = metadata(*server);
        EXPECT_TRUE(answers.contains(seen)) << "port " << server->port() << ": " << seen;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  TempDir scratch_;  // declared first: it outlives both servers
  fs::path data_ = scratch_.path() / "data";
};

TEST_F(KeptMetadata, TwoProcessesNeverServeEachOthersStaleAnswerPastTheSettledTime) {
  const fs::path package = data_ / "repos" / kKeptPackage;
  write_tree(package / "repo", snapshot_tree("one"));
  write_meta(package, "success");
  const std::string archive_two = archive_of("two");
  auto a = launch();
  auto b = launch();
  // Only files changed two seconds or more before a reading are kept: let the first ones settle.
  std::this_thread::sleep_for(2100ms);

  const std::string one = document("success", "one");
  for (int i = 0; i < 3; ++i) {  // made, then kept, by each
    EXPECT_EQ(metadata(*a), one);
    EXPECT_EQ(metadata(*b), one);
  }

  // A push through B, which had just answered from its kept answer: B answers from the new
  // snapshot at once. A may give its kept answer until the push has settled, and not after.
  const std::string two = document("success", "two");
  push(*b, archive_two);
  EXPECT_EQ(metadata(*b), two);
  until_settled({{a.get(), {one, two}}, {b.get(), {two}}});
  EXPECT_EQ(metadata(*a), two);
  EXPECT_EQ(metadata(*b), two);  // both keep it now: its files have settled

  // An edit by hand of Package.toml: both show it once it has settled.
  write_meta(package, "failed");
  const std::string edited = document("failed", "two");
  until_settled({{a.get(), {two, edited}}, {b.get(), {two, edited}}});
  EXPECT_EQ(metadata(*a), edited);
  EXPECT_EQ(metadata(*b), edited);
}

}  // namespace
}  // namespace pelk::test
