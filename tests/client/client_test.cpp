// Whole-system tests of the `pelk` client: the real binary against the real server on 127.0.0.1.
// Trees pushed and pulled back compare exactly; exclusions, an interrupted and resumed pull, the
// progress meter under a pseudo-terminal, exit codes, and the token's header on the wire.

#include "client/client_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(ClientTest, PushedTreeComesBackIdentical) {
  create_package("hello");
  const Tree tree = {
      {"Pelk.toml", file_entry("name = \"hello\"\ndescription = \"Says hello\"\n")},
      {"README.md", file_entry("# hello\n")},
      {"bin/hello", file_entry("#!/bin/sh\necho hello\n")},
      {"src/deep/er/data.bin", file_entry(random_bytes(7, 300'000))},
      {"src/empty.txt", file_entry("")},
      {"src/spaces and ünïcode.txt", file_entry("text")},
      {"link-to-readme", symlink_entry("README.md")},
      {"empty-dir", directory_entry()},
  };
  fs::path directory = source("hello", tree);
  fs::permissions(directory / "bin/hello", fs::perms::owner_exec, fs::perm_options::add);

  ClientResult pushed = pelk({"push", "hello"});
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  EXPECT_THAT(pushed.out, HasSubstr("pushed hello"));

  ClientResult pulled = pelk({"pull", "hello", "copy"});
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  // The push sends the link as a link; the server's pull follows links: it arrives as a file.
  EXPECT_EQ(fs::read_symlink(server_.data_dir() / "repos/hello/repo/link-to-readme"), "README.md");
  Tree expected = tree;
  expected["link-to-readme"] = file_entry("# hello\n");
  Tree actual = read_directory_tree(scratch_.path() / "copy");
  EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);
  EXPECT_TRUE((fs::status(scratch_.path() / "copy/bin/hello").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  EXPECT_FALSE(fs::exists(scratch_.path() / "copy.part"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "copy.part.etag"));

  // --output keeps the archive; it holds the same tree.
  ClientResult kept = pelk({"pull", "hello", "--output", "hello.tar.gz"});
  ASSERT_EQ(kept.exit_code, 0) << describe(kept);
  auto archived = read_tar_gz(read_file(scratch_.path() / "hello.tar.gz"));
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_TRUE(same_tree(expected, *archived)) << describe_difference(expected, *archived);
}

TEST_F(ClientTest, PushNamesThePackageAfterTheDirectoryUnlessTold) {
  create_package("named");
  fs::path directory = source("dir-name", {{"a.txt", file_entry("a")}});
  ClientResult without_name = pelk({"push", directory.string()});
  EXPECT_EQ(without_name.exit_code, kNotFound) << describe(without_name);  // no package "dir-name"
  ClientResult pushed = pelk({"push", "--name", "named"}, in_directory(directory));
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  EXPECT_TRUE(fs::exists(server_.data_dir() / "repos/named/repo/a.txt"));
}

TEST_F(ClientTest, PushLeavesOutWhatPelkignoreAndExcludeName) {
  create_package("ignoring");
  fs::path directory = source("ignoring", {
      {".pelkignore", file_entry("# build output\n*.log\n!keep.log\nbuild/\n/top.txt\ndocs/**/*.tmp\n\n"
                                 "secret?\n")},
      {"app.log", file_entry("x")},
      {"keep.log", file_entry("x")},
      {"sub/deep.log", file_entry("x")},
      {"build/out.o", file_entry("x")},
      {"src/build", file_entry("a file named build stays")},
      {"top.txt", file_entry("x")},
      {"sub/top.txt", file_entry("anchored rule: stays")},
      {"docs/a/b/c.tmp", file_entry("x")},
      {"docs/c.tmp", file_entry("x")},
      {"docs/guide.md", file_entry("x")},
      {"secret1", file_entry("x")},
      {"secret12", file_entry("x")},
      {"cache/big.bin", file_entry("x")},
      {"cache/small.txt", file_entry("x")},
      {"notes.txt", file_entry("x")},
  });
  ClientResult pushed = pelk({"push", "ignoring", "--exclude", "cache/", "--exclude", "notes.*"});
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);

  Tree stored = read_directory_tree(server_.data_dir() / "repos/ignoring/repo");
  std::vector<std::string> paths;
  for (const auto& [path, entry] : stored) {
    if (entry.kind != TreeEntry::Kind::directory) paths.push_back(path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{".pelkignore", "Pelk.toml", "docs/guide.md", "keep.log", "secret12",
                                             "src/build", "sub/top.txt"}));
}

TEST_F(ClientTest, PushRefusesATreeWithoutPelkTomlBeforeSending) {
  create_package("bare");
  fs::path directory = scratch_.path() / "bare";
  write_tree(directory, {{"README.md", file_entry("no config")}});
  ClientResult pushed = pelk({"push", "bare"});
  EXPECT_EQ(pushed.exit_code, kLocalFile) << describe(pushed);
  EXPECT_THAT(pushed.err, HasSubstr("no Pelk.toml"));

  // Excluding the config is refused the same way; nothing reached the server either time.
  fs::path excluded = source("bare", {{"README.md", file_entry("x")}});
  ClientResult pushed_excluded = pelk({"push", excluded.string(), "--exclude", "*.toml"});
  EXPECT_EQ(pushed_excluded.exit_code, kLocalFile) << describe(pushed_excluded);
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/bare/repo"));
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/bare/upload.tar.gz"));
}

TEST_F(ClientTest, PushWithoutPackageTomlSaysTheSnapshotIsStored) {
  ClientResult created = pelk({"create", "nometa"});
  ASSERT_EQ(created.exit_code, 0) << describe(created);
  source("nometa", {{"Pelk.toml", file_entry("name = \"nometa\"\ndescription = \"d\"\n")}});
  ClientResult pushed = pelk({"push", "nometa"});
  EXPECT_EQ(pushed.exit_code, kRefused) << describe(pushed);
  EXPECT_THAT(pushed.err, HasSubstr("is stored"));
  EXPECT_THAT(pushed.err, HasSubstr("Package.toml"));
  EXPECT_THAT(pushed.err, HasSubstr("; the server says: the snapshot is in place, but the package does not load: "
                                    "Package.toml cannot be read"));
  EXPECT_TRUE(fs::exists(server_.data_dir() / "repos/nometa/repo/Pelk.toml"));
}

// A server whose archive-size limit is small, so that it refuses a larger push after the upload.
class ClientLimitTest : public ClientTest {
 protected:
  ClientLimitTest() : ClientTest(with_env({{"PELK_LIMITS", "{archive-size = \"64 KiB\"}"}})) {}
};

TEST_F(ClientLimitTest, RefusedArchiveSaysThePreviousSnapshotIsKept) {
  create_package("limited");
  fs::path directory = source("limited", {{"small.txt", file_entry("fits")}});
  ASSERT_EQ(pelk({"push", "limited"}).exit_code, 0);
  write_file(directory / "big.bin", random_bytes(5, 200'000));
  ClientResult pushed = pelk({"push", "limited"});
  EXPECT_EQ(pushed.exit_code, kRefused) << describe(pushed);
  EXPECT_THAT(pushed.err, HasSubstr("could not unpack"));
  EXPECT_THAT(pushed.err, HasSubstr("keeps the previous snapshot of limited"));
  EXPECT_THAT(pushed.err, HasSubstr("; the server says: the archive cannot be unpacked: archive unpacks to more "
                                    "bytes than allowed (65536 bytes, limits.archive-size)"));
  EXPECT_TRUE(fs::exists(server_.data_dir() / "repos/limited/repo/small.txt"));
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/limited/repo/big.bin"));
}

// A server with access control: the token "client-writer-token" may write the packages app-*.
class ClientAuthTest : public ClientTest {
 protected:
  ClientAuthTest()
      : ClientTest(with_env({{"PELK_AUTH",
                              "{tokens = [{name = \"writer\", sha256 = "
                              "\"6584e2598725a35804b890b055e419749c52dabbf92eed969efadf15a8b4a330\", "
                              "packages = [\"app-*\"]}]}"}})) {}
  static constexpr std::string_view kToken = "client-writer-token";
};

TEST_F(ClientAuthTest, TokensRefusedAndAcceptedByTheRealServer) {
  ClientResult anonymous = pelk({"create", "app-one"});
  EXPECT_EQ(anonymous.exit_code, kRefused) << describe(anonymous);
  EXPECT_THAT(anonymous.err, HasSubstr("a token is needed"));
  ClientResult wrong = pelk({"--token", "not-the-token", "create", "app-one"});
  EXPECT_EQ(wrong.exit_code, kRefused) << describe(wrong);
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/app-one"));

  const ClientOptions token = with_variables({{"PELK_TOKEN", std::string{kToken}}});
  ClientResult created = pelk({"create", "app-one"}, token);
  ASSERT_EQ(created.exit_code, 0) << describe(created);
  write_file(server_.data_dir() / "repos/app-one/Package.toml", "id = \"app-one-1\"\n");
  source("app-one", {{"a.txt", file_entry("pushed with a token")}});
  ClientResult pushed = pelk({"push", "app-one"}, token);
  EXPECT_EQ(pushed.exit_code, 0) << describe(pushed);
  EXPECT_EQ(read_file(server_.data_dir() / "repos/app-one/repo/a.txt"), "pushed with a token");

  // Outside the token's globs: refused before anything is stored.
  ASSERT_EQ(server_.request("POST", "/api/pkg", R"({"name": "other"})").status, 401u);
  fs::create_directories(server_.data_dir() / "repos/other");
  source("other", {});
  ClientResult forbidden = pelk({"push", "other"}, token);
  EXPECT_EQ(forbidden.exit_code, kRefused) << describe(forbidden);
  EXPECT_THAT(forbidden.err, HasSubstr("may not write other"));
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/other/repo"));
  EXPECT_THAT(pushed.err + pushed.out + forbidden.err, Not(HasSubstr(kToken)));
}

TEST_F(ClientTest, PushWithGitSendsTheCommittedTreeOnly) {
  create_package("gitpkg");
  fs::path directory = source("gitpkg", {{"committed.txt", file_entry("in HEAD")}});
  auto git = [&](const std::string& arguments) { ASSERT_EQ(run_git(directory, arguments), 0) << arguments; };
  git("init -q");
  git("add Pelk.toml committed.txt");
  git("commit -q -m first");
  write_file(directory / "uncommitted.txt", "only on disk");
  write_file(directory / "committed.txt", "changed on disk");

  ClientResult pushed = pelk({"push", "gitpkg", "--git"});
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  fs::path stored = server_.data_dir() / "repos/gitpkg/repo";
  EXPECT_EQ(read_file(stored / "committed.txt"), "in HEAD");
  EXPECT_FALSE(fs::exists(stored / "uncommitted.txt"));
  EXPECT_FALSE(fs::exists(stored / ".git"));

  // A directory outside any work tree is refused before sending.
  fs::path plain = source("plain", {});
  ClientResult refused = pelk({"push", plain.string(), "--name", "gitpkg", "--git"});
  EXPECT_EQ(refused.exit_code, kLocalFile) << describe(refused);
}

TEST_F(ClientTest, ExitCodesNameTheKindOfFailure) {
  create_package("exists");
  source("exists", {});
  ASSERT_EQ(pelk({"push", "exists"}).exit_code, 0);
  fs::create_directories(scratch_.path() / "occupied");
  write_file(scratch_.path() / "occupied/file", "x");

  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {{"info", "missing"}, kNotFound, "no package missing"},
      {{"pull", "missing"}, kNotFound, "repo with name missing does not exist"},
      {{"pull", "exists", "occupied"}, kLocalFile, "not empty"},
      {{"push", "does-not-exist"}, kLocalFile, "cannot open"},
      {{"push", "exists", "--name", "nowhere"}, kNotFound, "there is no package nowhere: create it with"},
      {{"create", "exists"}, kRefused, "This repository already exists!"},
      {{"create", "a/b"}, kUsage, "not a package name"},
      {{"frobnicate"}, kUsage, ""},
      {{"pull"}, kUsage, ""},
      {{"pull", "exists", "--limit-rate", "fast"}, kUsage, "--limit-rate"},
  };
  for (const Case& c : cases) {
    ClientResult result = pelk(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(c.message)) << describe(result);
  }
}

TEST_F(ClientTest, UnreachableServerIsANetworkError) {
  // A port that was free a moment ago: nothing listens there.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  for (const auto& command : std::vector<std::vector<std::string>>{{"info", "x"}, {"list"}, {"pull", "x"}}) {
    std::vector<std::string> arguments = {"--url", dead};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ClientResult result = run_client(arguments, in_directory(scratch_.path()));
    EXPECT_EQ(result.exit_code, kNetwork) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("cannot talk to the server"));
  }
}

TEST_F(ClientTest, InfoAndListShowThePackages) {
  create_package("shown");
  write_file(server_.data_dir() / "repos/shown/Package.toml",
             "id = \"shown-1\"\nlatest_build_status = \"success\"\nlatest_build_date = \"2024-05-06\"\n");
  source("shown", {{"Pelk.toml", file_entry("name = \"Shown\"\ndescription = \"A shown package\"\n"
                                            "[[binaries]]\nname = \"s\"\npath = \"bin/s\"\n")}});
  ASSERT_EQ(pelk({"push", "shown"}).exit_code, 0);

  ClientResult info = pelk({"info", "shown"});
  ASSERT_EQ(info.exit_code, 0) << describe(info);
  EXPECT_THAT(info.out, HasSubstr("A shown package"));
  EXPECT_THAT(info.out, HasSubstr("success"));
  EXPECT_THAT(info.out, HasSubstr("s -> bin/s"));
  ClientResult info_json = pelk({"info", "shown", "--json"});
  ASSERT_EQ(info_json.exit_code, 0);
  EXPECT_EQ(info_json.out, server_.get("/api/pkg/shown").body + "\n");

  ClientResult list = pelk({"list", "Shown Package"});
  EXPECT_EQ(list.exit_code, 0) << describe(list);
  EXPECT_THAT(list.out, HasSubstr("A shown package"));  // the search ignores letter case
  ClientResult none = pelk({"list", "shown nowhere"});
  EXPECT_EQ(none.exit_code, 0) << describe(none);
  EXPECT_EQ(none.out, "");  // every word must match
  ClientResult found = pelk({"list", "--json", "shown package"});
  ASSERT_EQ(found.exit_code, 0);
  boost::json::value document = boost::json::parse(found.out);
  ASSERT_EQ(document.as_array().size(), 1u);
  EXPECT_EQ(document.as_array()[0].at("name").as_string(), "shown");
  EXPECT_EQ(document.as_array()[0].at("latest_build_date").as_string(), "2024-05-06");
  ClientResult all = pelk({"list"});
  EXPECT_THAT(all.out, HasSubstr("shown"));
  EXPECT_THAT(all.out, HasSubstr("A shown package"));
}

// The download is slowed down on the client side, killed once part of the archive is on disk,
// and pulled again: the second pull asks for the rest with Range and If-Range.
TEST_F(ClientTest, InterruptedPullResumesWithRange) {
  create_package("big");
  const Tree first = {{"data.bin", file_entry(random_bytes(11, 3 << 20))}};
  source("big", first);
  ASSERT_EQ(pelk({"push", "big"}).exit_code, 0);
  // A first pull stores the archive on the server, which answers ranges of a stored archive.
  ASSERT_EQ(pelk({"pull", "big", "--output", "primer.tar.gz"}).exit_code, 0);

  auto interrupt = [&](const std::string& destination) {
    RunningClient slow({"--url", url(), "pull", "big", destination, "--limit-rate", "256k"},
                       in_directory(scratch_.path()));
    fs::path part = scratch_.path() / (destination + ".part");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(part) || fs::file_size(part) < (512u << 10))) {
      ASSERT_TRUE(slow.running());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(slow.kill_and_wait(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(part));
    EXPECT_LT(fs::file_size(part), 3u << 20);
  };

  interrupt("resumed");
  ClientResult resumed = pelk({"pull", "big", "resumed", "--json"});
  ASSERT_EQ(resumed.exit_code, 0) << describe(resumed);
  EXPECT_THAT(resumed.err, HasSubstr("resuming the download of big"));
  boost::json::value result = boost::json::parse(resumed.out);
  EXPECT_GE(result.at("resumed_from").as_int64(), 512 << 10);
  Tree expected = first;
  expected["Pelk.toml"] = file_entry("name = \"big\"\n");
  Tree actual = read_directory_tree(scratch_.path() / "resumed");
  EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);

  // A snapshot that changed meanwhile does not match If-Range: the whole new archive comes.
  interrupt("changed");
  const Tree second = {{"data.bin", file_entry(random_bytes(12, 1 << 20))}, {"new.txt", file_entry("new")}};
  fs::remove_all(scratch_.path() / "big");
  source("big", second);
  ASSERT_EQ(pelk({"push", "big"}).exit_code, 0);
  ClientResult restarted = pelk({"pull", "big", "changed", "--json"});
  ASSERT_EQ(restarted.exit_code, 0) << describe(restarted);
  EXPECT_THAT(restarted.err, HasSubstr("changed since the interrupted download"));
  EXPECT_EQ(boost::json::parse(restarted.out).at("resumed_from").as_int64(), 0);
  expected = second;
  expected["Pelk.toml"] = file_entry("name = \"big\"\n");
  actual = read_directory_tree(scratch_.path() / "changed");
  EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);
}

TEST_F(ClientTest, ProgressShowsOnATerminalOnly) {
  create_package("meter");
  source("meter", {{"data.bin", file_entry(random_bytes(3, 1 << 20))}});

  ClientResult push_on_terminal = pelk({"push", "meter"}, on_terminal());
  ASSERT_EQ(push_on_terminal.exit_code, 0) << describe(push_on_terminal);
  EXPECT_THAT(push_on_terminal.out, HasSubstr("\rpush meter  "));
  EXPECT_THAT(push_on_terminal.out, HasSubstr("100%  the server is unpacking"));
  ClientResult pull_on_terminal = pelk({"pull", "meter", "a"}, on_terminal());
  ASSERT_EQ(pull_on_terminal.exit_code, 0) << describe(pull_on_terminal);
  EXPECT_THAT(pull_on_terminal.out, HasSubstr("\rpull meter  "));
  EXPECT_THAT(pull_on_terminal.out, HasSubstr("  unpacking"));
  // The archive is stored now, so its size is known: a slow pull shows the time left.
  ClientResult slow = pelk({"pull", "meter", "slow", "--limit-rate", "400k"}, on_terminal());
  ASSERT_EQ(slow.exit_code, 0) << describe(slow);
  EXPECT_THAT(slow.out, HasSubstr(" left"));
  EXPECT_THAT(slow.out, HasSubstr("/s"));

  ClientResult quiet = pelk({"--quiet", "pull", "meter", "b"}, on_terminal());
  ASSERT_EQ(quiet.exit_code, 0) << describe(quiet);
  EXPECT_THAT(quiet.out, Not(HasSubstr("\rpull")));  // the pty ends lines with "\r\n"
  ClientResult piped = pelk({"pull", "meter", "c"});
  ASSERT_EQ(piped.exit_code, 0) << describe(piped);
  EXPECT_EQ(piped.err, "");
}

// A loopback listener that answers every request with a fixed status and records the requests.
class RecordingListener {
 public:
  explicit RecordingListener(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      (void)::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(connection);
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(ClientToken, SentAsBearerFromFlagVariableOrFileAndNeverShown) {
  RecordingListener listener(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"pelk-server\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n");
  TempDir config_home;
  write_file(config_home.path() / "pelk/config.toml", "url = \"" + listener.url() + "\"\ntoken = \"from-file\"\n");

  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;
    std::string header;  // empty: no Authorization header
    std::string message;
  };
  const std::string xdg = config_home.path().string();
  const Case cases[] = {
      {{"--url", listener.url(), "info", "p"}, {}, "", "a token is needed"},
      {{"--url", listener.url(), "--token", "from-flag", "info", "p"}, {}, "Authorization: Bearer from-flag",
       "did not accept the token"},
      {{"--url", listener.url(), "info", "p"}, {{"PELK_TOKEN", "from-variable"}}, "Authorization: Bearer from-variable",
       "did not accept the token"},
      {{"info", "p"}, {{"XDG_CONFIG_HOME", xdg}}, "Authorization: Bearer from-file", "did not accept the token"},
      {{"info", "p"}, {{"XDG_CONFIG_HOME", xdg}, {"PELK_TOKEN", "from-variable"}},
       "Authorization: Bearer from-variable", "did not accept the token"},
      {{"--token", "from-flag", "info", "p"}, {{"XDG_CONFIG_HOME", xdg}, {"PELK_TOKEN", "from-variable"}},
       "Authorization: Bearer from-flag", "did not accept the token"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    ClientResult result = run_client(c.arguments, with_variables(c.env));
    EXPECT_EQ(result.exit_code, kRefused) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(c.message)) << describe(result);
    for (const char* secret : {"from-flag", "from-variable", "from-file"}) {
      EXPECT_THAT(result.err + result.out, Not(HasSubstr(secret)));
    }
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), seen + 1) << describe(result);
    const std::string& request = requests[seen++];
    EXPECT_THAT(request, HasSubstr("GET /api/pkg/p HTTP/1.1"));
    if (c.header.empty()) {
      EXPECT_THAT(request, Not(HasSubstr("Authorization")));
    } else {
      EXPECT_THAT(request, HasSubstr(c.header + "\r\n"));
    }
  }
}

TEST(ClientToken, ForbiddenNamesThePackage) {
  RecordingListener listener("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TempDir work;
  write_tree(work.path() / "pkg", {{"Pelk.toml", file_entry("name = \"pkg\"\n")}});
  ClientResult result = run_client({"--url", listener.url(), "--token", "t", "push", "pkg"}, in_directory(work.path()));
  EXPECT_EQ(result.exit_code, kRefused) << describe(result);
  EXPECT_THAT(result.err, HasSubstr("this token may not write pkg"));
}

}  // namespace
}  // namespace pelk::test
