// Where `pelk pull` puts what it pulls, with the real binary against the real server (and, for
// what a server does between two pulls, against a scripted one on loopback): DIR and DIR/ alike,
// "." and other empty directories filled, anything else refused before a byte is downloaded,
// --output that does not replace a file without --force and "-" for standard output, modes
// within the umask, and SIGTERM during a download leaving only the resumable partial file.

#include "client/client_fixture.h"
#include "client/hostile_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// No staging directory of an unpack (".NAME.pelk-XXXXXX", ".pelk-unpack-XXXXXX") below `directory`.
bool no_staging_left(const fs::path& directory) {
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.find(".pelk-") != std::string::npos) return false;
  }
  return true;
}

class ClientDestinationTest : public ClientTest {
 protected:
  void SetUp() override {
    create_package("pkg");
    source("pkg", {{"a.txt", file_entry("a")}, {"sub/b.txt", file_entry("b")}});
    ASSERT_EQ(pelk({"push", "pkg"}).exit_code, 0);
  }
};

TEST_F(ClientDestinationTest, DirectoriesNewOrEmptyAreFilledAndOthersRefusedBeforeDownload) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string working_dir;  // below the scratch folder, made empty first when not ""
    std::string filled;       // the directory that must hold the tree, relative to the scratch folder
  };
  const std::vector<Case> cases = {
      {"a new DIR/", {"pull", "pkg", "with-slash/"}, "", "with-slash"},
      {"a new DIR//", {"pull", "pkg", "two-slashes//"}, "", "two-slashes"},
      {"an existing empty DIR", {"pull", "pkg", "empty"}, "", "empty"},
      {"the working directory", {"pull", "pkg", "."}, "here", "here"},
      {"the working directory as ./", {"pull", "pkg", "./"}, "here2", "here2"},
  };
  fs::create_directory(scratch_.path() / "empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.working_dir = scratch_.path();
    if (!c.working_dir.empty()) {
      fs::create_directory(scratch_.path() / c.working_dir);
      options.working_dir = scratch_.path() / c.working_dir;
    }
    ClientResult pulled = pelk(c.arguments, options);
    ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
    EXPECT_EQ(read_file(scratch_.path() / c.filled / "sub/b.txt"), "b");
    EXPECT_TRUE(no_staging_left(scratch_.path()));
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "here.part"));

  // Not empty, or not a directory: refused before any download (no partial file).
  write_file(scratch_.path() / "full/keep.txt", "mine");
  write_file(scratch_.path() / "a-file", "mine");
  for (const char* destination : {"full", "full/", "a-file"}) {
    ClientResult refused = pelk({"pull", "pkg", destination});
    EXPECT_EQ(refused.exit_code, kLocalFile) << destination << "\n" << describe(refused);
    EXPECT_FALSE(fs::exists(scratch_.path() / "full.part"));
    EXPECT_FALSE(fs::exists(scratch_.path() / "a-file.part"));
  }
  EXPECT_EQ(read_file(scratch_.path() / "full/keep.txt"), "mine");
  EXPECT_EQ(read_file(scratch_.path() / "a-file"), "mine");

  // Two destinations at once would leave one ignored.
  ClientResult both = pelk({"pull", "pkg", "dir", "--output", "x.tar.gz"});
  EXPECT_EQ(both.exit_code, kUsage) << describe(both);
}

TEST_F(ClientDestinationTest, OutputFileNeedsForceToReplaceAndDashMeansStandardOutput) {
  write_file(scratch_.path() / "kept.tar.gz", "old");
  ClientResult refused = pelk({"pull", "pkg", "--output", "kept.tar.gz"});
  EXPECT_EQ(refused.exit_code, kLocalFile) << describe(refused);
  EXPECT_THAT(refused.err, HasSubstr("--force"));
  EXPECT_EQ(read_file(scratch_.path() / "kept.tar.gz"), "old");

  ClientResult forced = pelk({"pull", "pkg", "--output", "kept.tar.gz", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << describe(forced);
  const std::string archive = read_file(scratch_.path() / "kept.tar.gz");
  auto tree = read_tar_gz(archive);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(tree->at("sub/b.txt").data, "b");

  ClientResult streamed = pelk({"pull", "pkg", "--output", "-"});
  ASSERT_EQ(streamed.exit_code, 0) << describe(streamed);
  EXPECT_EQ(streamed.out, archive);
  EXPECT_FALSE(fs::exists(scratch_.path() / "-"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "-.part"));
}

TEST_F(ClientDestinationTest, ModesComeBackWithinTheUmask) {
  create_package("modes");
  fs::path directory = source("modes", {{"open.sh", file_entry("x")}, {"private.txt", file_entry("x")},
                                        {"shared/dir/f", file_entry("x")}});
  fs::permissions(directory / "open.sh", fs::perms::all);
  fs::permissions(directory / "private.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(directory / "shared", fs::perms::all);
  ASSERT_EQ(pelk({"push", "modes"}).exit_code, 0);

  mode_t previous = ::umask(027);  // the client inherits it
  ClientResult pulled = pelk({"pull", "modes", "copy"});
  ::umask(previous);
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  fs::path copy = scratch_.path() / "copy";
  EXPECT_EQ(mode_of(copy), 0750u);
  EXPECT_EQ(mode_of(copy / "open.sh"), 0750u);
  EXPECT_EQ(mode_of(copy / "private.txt"), 0600u);
  EXPECT_EQ(mode_of(copy / "shared"), 0750u);
}

TEST_F(ClientDestinationTest, TerminatedDownloadLeavesOnlyThePartialFile) {
  // A server that sends the headers and part of the archive, then nothing more.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"v1\"\r\n"
                           "Content-Length: 1000000\r\n\r\n";
  HostileServer server([&head](const std::string& request) {
    if (asks_for_versions(request)) return no_versions_answer();
    return HostileAnswer{head + std::string(4096, 'x'), true};
  });
  RunningClient running({"--url", server.url(), "pull", "pkg", "slow"}, in_directory(scratch_.path()));
  fs::path part = scratch_.path() / "slow.part";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && (!fs::exists(part) || fs::file_size(part) < 4096)) {
    ASSERT_TRUE(running.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running.kill_and_wait(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(fs::file_size(part), 4096u);
  EXPECT_FALSE(fs::exists(scratch_.path() / "slow"));
  EXPECT_TRUE(no_staging_left(scratch_.path()));
}

TEST(ClientPullAgain, AWholeDownloadThatFailedToUnpackIsNotDownloadedAgain) {
  TempDir work;
  write_tree(work.path() / "src", {{"Pelk.toml", file_entry("name = \"pkg\"\n")}, {"a.txt", file_entry("a")}});
  const std::string good = pack_with_tar(work.path() / "src", work.path() / "good.tar.gz");
  const std::string type = "Content-Type: application/octet-stream\r\n";
  std::vector<std::string> heads;
  HostileServer server([&](const std::string& head) {
    if (asks_for_versions(head)) return no_versions_answer();
    heads.push_back(head);
    switch (heads.size()) {
      case 1: return HostileAnswer{http_answer("200 OK", type + "ETag: \"v1\"\r\n", "not an archive at all")};
      case 2: return HostileAnswer{"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n"};
      default: return HostileAnswer{http_answer("200 OK", type + "ETag: \"v2\"\r\n", good)};
    }
  });
  ClientOptions options;
  options.working_dir = work.path();
  ClientResult first = run_client({"--url", server.url(), "pull", "pkg"}, options);
  EXPECT_EQ(first.exit_code, kLocalFile) << describe(first);
  EXPECT_THAT(first.err, HasSubstr("a later pull unpacks it again"));
  EXPECT_TRUE(fs::exists(work.path() / "pkg.part"));

  ClientResult second = run_client({"--url", server.url(), "pull", "pkg"}, options);
  EXPECT_EQ(second.exit_code, kLocalFile) << describe(second);
  EXPECT_THAT(second.err, HasSubstr("unchanged: unpacking it again"));
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[1], HasSubstr("If-None-Match: \"v1\""));
  EXPECT_THAT(heads[1], Not(HasSubstr("Range:")));

  // The snapshot changed: the server sends the new archive whole.
  ClientResult third = run_client({"--url", server.url(), "pull", "pkg"}, options);
  ASSERT_EQ(third.exit_code, 0) << describe(third);
  EXPECT_EQ(read_file(work.path() / "pkg/a.txt"), "a");
  EXPECT_FALSE(fs::exists(work.path() / "pkg.part"));
  EXPECT_FALSE(fs::exists(work.path() / "pkg.part.etag"));
}

// Under a 40-column terminal every redrawn meter line fits (no wrapped rows), and the meter is
// erased at the end: the command's own summary is the one line left.
TEST_F(ClientDestinationTest, ProgressFitsANarrowTerminalAndLeavesOneSummaryLine) {
  create_package("a-package-with-a-rather-long-name");
  source("a-package-with-a-rather-long-name", {{"data.bin", file_entry(random_bytes(5, 1 << 20))}});
  ClientOptions narrow;
  narrow.under_terminal = true;
  narrow.env = {{"COLUMNS", "40"}};
  ClientResult pushed = pelk({"push", "a-package-with-a-rather-long-name"}, narrow);
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  ClientResult pulled = pelk({"pull", "a-package-with-a-rather-long-name", "copy", "--limit-rate", "600k"}, narrow);
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  for (const ClientResult* result : {&pushed, &pulled}) {
    std::size_t drawn = 0;
    std::size_t start = 0;
    const std::string& out = result->out;
    for (std::size_t at = 0; at <= out.size(); ++at) {
      if (at < out.size() && out[at] != '\r' && out[at] != '\n') continue;
      std::string piece = out.substr(start, at - start);
      if (piece.find_first_not_of(' ') != std::string::npos && !piece.starts_with("pushed") &&
          !piece.starts_with("pulled")) {
        ++drawn;
        EXPECT_LT(piece.size(), 40u) << "[" << piece << "]";
      }
      start = at + 1;
    }
    EXPECT_GT(drawn, 0u) << describe(*result);
    // After the last meter line comes its erasure, then the summary, then the end.
    std::size_t summary = out.rfind(result == &pushed ? "pushed " : "pulled ");
    ASSERT_NE(summary, std::string::npos) << describe(*result);
    EXPECT_EQ(out.find('\n', summary), out.size() - 1) << describe(*result);
    std::size_t before = out.rfind('\r', summary - 1);
    ASSERT_NE(before, std::string::npos);
    std::string erased = out.substr(out.rfind('\r', before - 1) + 1, before - out.rfind('\r', before - 1) - 1);
    EXPECT_EQ(erased.find_first_not_of(' '), std::string::npos) << "[" << erased << "]";
  }
  EXPECT_THAT(pulled.out, HasSubstr("  unpacking"));
}

// SIGTERM while the archive is unpacked: the staging tree goes, the destination never appears,
// and the whole archive stays to be unpacked by the next pull. Many small members make the unpack
// last long enough to be caught in the act.
TEST(ClientPullAgain, TerminatedUnpackRemovesTheStagingTree) {
  TempDir work;
  Tree many;
  many["Pelk.toml"] = file_entry("name = \"pkg\"\n");
  for (int i = 0; i < 20000; ++i) many["d" + std::to_string(i % 50) + "/f" + std::to_string(i)] = file_entry("");
  write_tree(work.path() / "src", many);
  const std::string archive = pack_with_tar(work.path() / "src", work.path() / "many.tar.gz");
  HostileServer server([&archive](const std::string&) {
    return HostileAnswer{http_answer("200 OK", "Content-Type: application/octet-stream\r\nETag: \"v1\"\r\n", archive)};
  });
  fs::create_directory(work.path() / "out");
  RunningClient running({"--url", server.url(), "pull", "pkg", "copy"}, in_directory(work.path() / "out"));
  auto staging_exists = [&] {
    for (const auto& entry : fs::directory_iterator(work.path() / "out")) {
      if (entry.path().filename().string().starts_with(".copy.pelk-")) return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!staging_exists() && running.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(running.running()) << "the unpack ended before it could be interrupted";
  EXPECT_EQ(running.kill_and_wait(SIGTERM), 128 + SIGTERM);
  EXPECT_FALSE(staging_exists());
  EXPECT_FALSE(fs::exists(work.path() / "out/copy"));
  EXPECT_EQ(fs::file_size(work.path() / "out/copy.part"), archive.size());
}

}  // namespace
}  // namespace pelk::test
