// Whole-server tests of push_tarball and pull_tarball: bodies sent by curl and by our client, the
// 256 MiB upload limit, and that a bad push never costs the previous snapshot.

#include "server/server_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLimit = 268'435'456;

class PushPull : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(package());
    write(package() / "Package.toml", "id = \"p-1\"\n");
  }

  fs::path package() const { return server_.data_dir() / "repos" / "p"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // A .tar.gz of a tree made by GNU tar.
  std::string make_archive(const std::map<std::string, std::string>& files) const {
    fs::path source = scratch_.path() / ("src" + std::to_string(archives_made_));
    fs::path archive = scratch_.path() / ("a" + std::to_string(archives_made_++) + ".tar.gz");
    fs::create_directories(source);
    for (const auto& [name, content] : files) {
      fs::create_directories((source / name).parent_path());
      write(source / name, content);
    }
    std::string command = "tar -czf '" + archive.string() + "' -C '" + source.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(archive);
  }

  // POSTs a file with curl and returns "STATUS BODY"; chunked sends without Content-Length.
  // `reason` receives the answer's Pelk-Reason.
  std::string curl_push(const fs::path& body_file, bool chunked, std::string* reason = nullptr) const {
    fs::path out = scratch_.path() / "curl.out";
    std::string command = "curl -s -D '" + out.string() + ".head' -o '" + out.string() + "' -w '%{http_code}' " +
                          (chunked ? "-H 'Transfer-Encoding: chunked' " : "") + "--data-binary @'" +
                          body_file.string() + "' '" + url("/api/pkg/p/push") + "' > '" + out.string() + ".code'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    if (reason != nullptr) {
      // The last answer of the head file: a "100 Continue" may come first.
      std::string head = read_file(out.string() + ".head");
      *reason = parse_http_response(head.substr(head.rfind("HTTP/1."))).header("pelk-reason");
    }
    return read_file(out.string() + ".code") + " " + read_file(out);
  }

  ServerProcess server_;
  TempDir scratch_;
  mutable int archives_made_ = 0;
};

TEST_F(PushPull, PushThenPullRoundTrips) {
  std::string archive = make_archive({{"Pelk.toml", "name = \"p\"\n"}, {"docs/guide.md", "guide"}, {"old.txt", "x"}});
  ASSERT_EQ(server_.request("POST", "/api/pkg/p/push", archive).status, 200u);
  // A second push replaces the snapshot: files it does not hold are gone.
  archive = make_archive({{"Pelk.toml", "name = \"p\"\n"}, {"docs/guide.md", "guide v2"}});
  auto pushed = server_.request("POST", "/api/pkg/p/push", archive);
  EXPECT_EQ(pushed.status, 200u);
  EXPECT_EQ(pushed.body, "");
  EXPECT_FALSE(pushed.has_header("content-type"));
  EXPECT_FALSE(fs::exists(package() / "upload.tar.gz"));
  EXPECT_FALSE(fs::exists(package() / "repo" / "old.txt"));
  // No staging or temporary leftovers. The replaced tree is kept as a stored version under
  // .versions, the store's own data. The package's lock file stays, and so may the lock files of
  // the trees that are kept (named after their inodes): the current one and the stored versions'.
  auto tree_lock_name = [](const fs::path& tree) {
    struct stat status {};
    if (::lstat(tree.c_str(), &status) != 0) return std::string();
    char name[64];
    std::snprintf(name, sizeof name, ".tree-lock-%016llx", static_cast<unsigned long long>(status.st_ino));
    return std::string(name);
  };
  std::set<std::string> kept_tree_locks{tree_lock_name(package() / "repo")};
  for (const auto& version : fs::directory_iterator(package() / ".versions")) {
    kept_tree_locks.insert(tree_lock_name(version.path() / "tree"));
  }
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(package())) {
      std::string name = entry.path().filename().string();
      if (name != "repo" && name != "Package.toml" && name != ".versions" && name != ".package-lock" &&
          !kept_tree_locks.contains(name)) {
        found.push_back(name);
      }
    }
    return found;
  };
  for (const auto& name : leftovers()) {
    EXPECT_TRUE(name.starts_with(".repo-old-") || name.starts_with(".tree-lock-")) << name;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!leftovers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(leftovers().empty());

  auto pulled = server_.get("/api/pkg/p/pull");
  EXPECT_EQ(pulled.status, 200u);
  EXPECT_EQ(pulled.header("content-type"), "application/octet-stream");
  fs::path out = scratch_.path() / "pulled";
  fs::create_directories(out);
  std::ofstream(scratch_.path() / "pulled.tar.gz", std::ios::binary) << pulled.body;
  ASSERT_EQ(std::system(("tar -xzf '" + (scratch_.path() / "pulled.tar.gz").string() + "' -C '" + out.string() + "'").c_str()), 0);
  EXPECT_EQ(read_file(out / "docs" / "guide.md"), "guide v2");
  EXPECT_EQ(read_file(out / "Pelk.toml"), "name = \"p\"\n");
}

TEST_F(PushPull, BadPushesKeepThePreviousSnapshot) {
  ASSERT_EQ(server_.request("POST", "/api/pkg/p/push", make_archive({{"Pelk.toml", "name = \"p\"\n"}})).status, 200u);
  const std::string bad_bodies[] = {
      "",                                                           // empty
      "not gzip at all",                                            // not an archive
      make_archive({{"README", "no config"}}),                      // no Pelk.toml
      make_archive({{"Pelk.toml", "name = 5\n"}}),                  // config does not parse
      make_archive({{"inner/Pelk.toml", "name = \"p\"\n"}}),        // config not at the top
  };
  for (const auto& body : bad_bodies) {
    auto response = server_.request("POST", "/api/pkg/p/push", body);
    EXPECT_EQ(response.status, 500u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(read_file(package() / "repo" / "Pelk.toml"), "name = \"p\"\n");
    EXPECT_EQ(fs::file_size(package() / "upload.tar.gz"), body.size());  // kept for inspection
  }
}

// Every refused push keeps its status and says why: in Pelk-Reason, in a JSON body for clients
// that ask for JSON, and in a warning line of the default log.
TEST_F(PushPull, RefusedPushesSayWhy) {
  ASSERT_EQ(server_.request("POST", "/api/pkg/p/push", make_archive({{"Pelk.toml", "name = \"p\"\n"}})).status, 200u);
  fs::create_directories(server_.data_dir() / "repos" / "bare");  // created, no Package.toml
  const fs::path plain = scratch_.path() / "plain.txt";
  write(plain, "hello");
  ASSERT_EQ(std::system(("gzip -k '" + plain.string() + "'").c_str()), 0);
  // A hard link whose target lies above the top: GNU tar keeps "../b" as written with -P.
  const fs::path linked = scratch_.path() / "linked";
  fs::create_directories(linked);
  write(linked / "Pelk.toml", "name = \"p\"\n");
  write(linked / "b", "x");
  fs::create_hard_link(linked / "b", linked / "a");
  const fs::path outside = scratch_.path() / "outside.tar.gz";
  ASSERT_EQ(std::system(("tar -czPf '" + outside.string() + "' -C '" + linked.string() +
                         "' --transform 's,^\\./b$,../b,' ./b ./a ./Pelk.toml")
                            .c_str()),
            0);
  struct Case {
    std::string what;
    std::string package;  // as it appears in the path
    std::string body;
    std::string reason;   // a part of Pelk-Reason
  };
  const std::vector<Case> cases = {
      {"not gzip", "p", "not gzip at all", "the archive cannot be unpacked: damaged gzip stream"},
      {"gzip, but no tar inside", "p", read_file(plain.string() + ".gz"),
       "the archive cannot be unpacked: damaged tar stream"},
      {"a hard link leading outside", "p", read_file(outside),
       "the archive cannot be unpacked: member leads outside the destination"},
      {"no Pelk.toml", "p", make_archive({{"README", "no config"}}),
       "the unpacked snapshot is not valid: unable to read Pelk.toml, No such file or directory"},
      {"Pelk.toml that does not parse", "p", make_archive({{"Pelk.toml", "name = 5\n"}}),
       "the unpacked snapshot is not valid: invalid Pelk.toml"},
      {"no such package", "ghost", make_archive({{"Pelk.toml", "name = \"p\"\n"}}),
       "no such package: create it first"},
      {"an invalid name", "%2E%2E", "x", "invalid package name"},
      {"no Package.toml", "bare", make_archive({{"Pelk.toml", "name = \"p\"\n"}}),
       "the snapshot is in place, but the package does not load: Package.toml cannot be read: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = "/api/pkg/" + c.package + "/push";
    HttpResponse plain_answer = server_.request("POST", target, c.body, {{"Accept", "*/*"}});
    EXPECT_EQ(plain_answer.status, 500u);
    EXPECT_EQ(plain_answer.body, "");
    EXPECT_THAT(plain_answer.header("pelk-reason"), testing::HasSubstr(c.reason));

    HttpResponse json_answer =
        server_.request("POST", target, c.body, {{"Accept", "text/html, application/json;q=0.5"}});
    EXPECT_EQ(json_answer.status, 500u);
    EXPECT_EQ(json_answer.header("content-type"), "application/json");
    boost::json::value document = boost::json::parse(json_answer.body);
    EXPECT_EQ(document.at("error"), "InternalServerError");
    EXPECT_THAT(std::string(document.at("reason").as_string()), testing::HasSubstr(c.reason));
    EXPECT_EQ(document.as_object().size(), 2u);

    const std::string name = c.package == "%2E%2E" ? ".." : c.package;
    EXPECT_THAT(server_.stdout_text(), testing::HasSubstr("Warning: push to " + name + " refused: " + c.reason));
  }
  EXPECT_EQ(read_file(package() / "repo" / "Pelk.toml"), "name = \"p\"\n");
}

// An archive over a limit says so.
TEST(PushRefusals, ArchiveOverALimit) {
  ServerOptions options = with_env({{"PELK_LIMITS", "{archive-members = 2}"}});
  options.files = {{"data/repos/p/Package.toml", "id = \"p\"\n"}};
  ServerProcess server(options);
  TempDir scratch;
  fs::create_directories(scratch.path() / "tree");
  for (const std::string name : {"Pelk.toml", "a", "b"}) {
    std::ofstream(scratch.path() / "tree" / name) << "name = \"p\"\n";
  }
  const fs::path archive = scratch.path() / "three.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" + (scratch.path() / "tree").string() +
                         "' Pelk.toml a b").c_str()),
            0);
  HttpResponse answer = server.request("POST", "/api/pkg/p/push", read_file(archive), {{"Accept", "application/json"}});
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.header("pelk-reason"),
            "the archive cannot be unpacked: archive has more members than allowed (2, limits.archive-members)");
  EXPECT_THAT(answer.body, testing::HasSubstr("\"reason\":\"the archive cannot be unpacked: archive has more members"));
}

TEST_F(PushPull, MissingPackagesAndInvalidNames) {
  std::string archive = make_archive({{"Pelk.toml", "name = \"p\"\n"}});
  EXPECT_EQ(server_.request("POST", "/api/pkg/ghost/push", archive).status, 500u);
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos" / "ghost"));
  EXPECT_EQ(server_.request("POST", "/api/pkg/%2E%2E/push", archive).status, 500u);
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repo"));
  EXPECT_FALSE(fs::exists(server_.data_dir() / "upload.tar.gz"));

  auto pulled = server_.get("/api/pkg/ghost/pull");
  EXPECT_EQ(pulled.status, 200u);
  EXPECT_EQ(pulled.header("content-type"), "application/json");
  EXPECT_EQ(pulled.body, R"({"NotFound":"repo with name ghost does not exist"})");
}

TEST_F(PushPull, UploadLimitIsExactly256MiB) {
  ASSERT_EQ(server_.request("POST", "/api/pkg/p/push", make_archive({{"Pelk.toml", "name = \"p\"\n"}})).status, 200u);
  fs::path exact = scratch_.path() / "exact.bin";
  fs::path over = scratch_.path() / "over.bin";
  std::ofstream(exact).close();
  fs::resize_file(exact, kLimit);
  std::ofstream(over).close();
  fs::resize_file(over, kLimit + 1);

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    // Exactly the limit is a complete body: it fails only because zeros are not gzip.
    EXPECT_EQ(curl_push(exact, chunked), "500 ");
    EXPECT_EQ(fs::file_size(package() / "upload.tar.gz"), kLimit);
    fs::remove(package() / "upload.tar.gz");

    std::string reason;
    std::string answer = curl_push(over, chunked, &reason);
    EXPECT_EQ(answer, "400 Incomplete upload");
    EXPECT_EQ(reason, "the archive is larger than the push limit of 268435456 bytes");
    EXPECT_EQ(fs::file_size(package() / "upload.tar.gz"), kLimit);
    EXPECT_EQ(read_file(package() / "repo" / "Pelk.toml"), "name = \"p\"\n");
  }
}

}  // namespace
}  // namespace pelk::test
