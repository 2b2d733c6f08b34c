// The stored versions through the real `pelk` against the real server: the list, a pull of an
// older version by NAME@ID and by --version, the check of every pulled tree against its manifest
// (a tree damaged on the server's disk fails the pull and leaves nothing), diff, and restore
// behind the push's tokens.

#include "client/client_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace json = boost::json;

class ClientVersionTest : public ClientTest {
 protected:
  explicit ClientVersionTest(ServerOptions options = {}) : ClientTest(std::move(options)) {}

  // Pushes `tree` as the package's new snapshot.
  void push_tree(const std::string& name, const Tree& tree, ClientOptions options = {}) const {
    fs::remove_all(scratch_.path() / name);
    source(name, tree);
    ClientResult pushed = pelk({"push", name}, options);
    ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  }

  // The ids `pelk --json versions` lists, newest first.
  std::vector<std::string> version_ids(const std::string& name) const {
    ClientResult listed = pelk({"--json", "versions", name});
    EXPECT_EQ(listed.exit_code, 0) << describe(listed);
    std::vector<std::string> ids;
    json::error_code error;
    json::value document = json::parse(listed.out, error);
    if (error || !document.is_array()) return ids;
    for (const json::value& version : document.get_array()) ids.emplace_back(version.at("id").as_string());
    return ids;
  }

  // Nothing the pull made is left in the scratch folder beside `destination`.
  void expect_nothing_left(const std::string& destination) const {
    EXPECT_FALSE(fs::exists(scratch_.path() / destination));
    EXPECT_FALSE(fs::exists(scratch_.path() / (destination + ".part")));
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".pelk-"))) << "a staging tree was left";
    }
  }
};

const Tree kFirst = {{"a.txt", file_entry("one")}, {"docs/guide.md", file_entry("guide")}, {"same.bin", file_entry(random_bytes(3, 20000))}};
const Tree kSecond = {{"a.txt", file_entry("two!")}, {"new.txt", file_entry("new")}, {"same.bin", file_entry(random_bytes(3, 20000))}};

Tree with_pelk_toml(Tree tree, const std::string& name) {
  tree["Pelk.toml"] = file_entry("name = \"" + name + "\"\n");
  return tree;
}

TEST_F(ClientVersionTest, ListPullAnOlderVersionDiffAndRestore) {
  create_package("p");
  push_tree("p", kFirst);
  push_tree("p", kSecond);
  const std::vector<std::string> ids = version_ids("p");
  ASSERT_EQ(ids.size(), 2u);
  const std::string newer = ids[0];
  const std::string older = ids[1];

  ClientResult listed = pelk({"versions", "p"});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  // Newest first, the current one marked.
  EXPECT_EQ(listed.out.find("* " + newer + "  "), 0u) << listed.out;
  EXPECT_EQ(listed.out.find("\n  " + older + "  "), listed.out.find('\n')) << listed.out;

  // An older version by NAME@ID (a short id) and by --version (the whole id): its own tree.
  struct PullCase {
    std::vector<std::string> arguments;
    std::string directory;
  };
  for (const PullCase& c : std::vector<PullCase>{{{"pull", "p@" + older.substr(0, 12), "by-at"}, "by-at"},
                                                 {{"pull", "p", "--version", older, "by-flag"}, "by-flag"}}) {
    ClientResult pulled = pelk(c.arguments);
    ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
    EXPECT_THAT(pulled.out, HasSubstr("files match the manifest of version " + older.substr(0, 12)));
    const Tree expected = with_pelk_toml(kFirst, "p");
    const Tree actual = read_directory_tree(scratch_.path() / c.directory);
    EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);
  }

  // The current pull is checked against the version listed as current.
  ClientResult current = pelk({"--json", "pull", "p", "now"});
  ASSERT_EQ(current.exit_code, 0) << describe(current);
  const json::value result = json::parse(current.out);
  EXPECT_EQ(result.at("checked_against").as_string(), newer);
  EXPECT_EQ(result.at("files_checked").as_int64(), 4);

  ClientResult diff = pelk({"diff", "p", older.substr(0, 8), newer});
  ASSERT_EQ(diff.exit_code, 0) << describe(diff);
  EXPECT_EQ(diff.out, "~ a.txt (3 -> 4 bytes)\n"
                      "- docs (0 -> 0 bytes, directory)\n"
                      "- docs/guide.md (5 -> 0 bytes)\n"
                      "+ new.txt (0 -> 3 bytes)\n");
  ClientResult diff_json = pelk({"--json", "diff", "p", older, newer});
  ASSERT_EQ(diff_json.exit_code, 0) << describe(diff_json);
  const json::value document = json::parse(diff_json.out);
  EXPECT_EQ(document.at("added").as_array().size(), 1u);
  EXPECT_EQ(document.at("changed").as_array()[0].at("path").as_string(), "a.txt");

  ClientResult restored = pelk({"restore", "p", older.substr(0, 12)});
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  EXPECT_THAT(restored.out, HasSubstr("restored p to version " + older.substr(0, 12)));
  EXPECT_EQ(version_ids("p").front(), older);
  EXPECT_EQ(read_file(server_.data_dir() / "repos/p/repo/a.txt"), "one");
}

TEST_F(ClientVersionTest, WrongNamesOfVersionsAndPackages) {
  create_package("p");
  push_tree("p", kFirst);
  const std::string unknown(64, 'a');
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {{"versions", "nosuch"}, kNotFound, "no package nosuch"},
           {{"pull", "p@" + unknown, "out"}, kNotFound, ""},
           {{"pull", "p", "--version", "abab", "out"}, kNotFound, "p has no version abab"},
           {{"pull", "p", "--version", "xyz", "out"}, kUsage, "is not a version"},
           {{"pull", "p@xyz", "out"}, kUsage, "for a package whose name holds \"@\", use --version ID"},
           {{"restore", "p", unknown}, kNotFound, "no version aaaaaaaaaaaa of p"},
           {{"diff", "p", unknown, unknown}, kNotFound, "no version"},
       }) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    ClientResult result = pelk(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(c.said));
    expect_nothing_left("out");
  }
  // A refusal in the server's JSON form is shown as its reason.
  fs::remove(server_.data_dir() / "repos/p/Package.toml");
  ClientResult refused = pelk({"restore", "p", version_ids("p").front()});
  EXPECT_EQ(refused.exit_code, kRefused) << describe(refused);
  EXPECT_THAT(refused.err, HasSubstr("(the snapshot is in place, but the package does not load: Package.toml cannot be read"));
  EXPECT_THAT(refused.err, Not(HasSubstr("{")));
}

// Damage to the stored tree on the server's disk, as an edit by hand or a failing disk makes it:
// the pull unpacks, finds it against the manifest, names the file and keeps nothing.
TEST_F(ClientVersionTest, APulledTreeThatDiffersFromItsManifestFailsAndLeavesNothing) {
  struct Case {
    const char* name;
    bool older;                  // damage the older version's stored tree, else the current `repo`
    std::function<void(const fs::path& tree)> damage;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a file's content, same size", false, [](const fs::path& tree) { write_file(tree / "a.txt", "six!"); },
       "a.txt differs from the manifest"},
      {"a file's size", true, [](const fs::path& tree) { write_file(tree / "a.txt", "longer"); },
       "a.txt has 6 bytes where the manifest has 3"},
      {"a file gone", false, [](const fs::path& tree) { fs::remove(tree / "new.txt"); }, "new.txt is missing"},
      {"a file more", true, [](const fs::path& tree) { write_file(tree / "docs/extra.txt", "x"); },
       "docs/extra.txt is not in the manifest"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "damaged" + std::to_string(round++);
    create_package(name);
    push_tree(name, kFirst);
    push_tree(name, kSecond);
    const std::vector<std::string> ids = version_ids(name);
    ASSERT_EQ(ids.size(), 2u);
    const fs::path package = server_.data_dir() / "repos" / name;
    // An older version is kept compact, its files in the object store; reading it (its file
    // page here, which packs nothing) builds its tree back, which is what is damaged then.
    if (c.older) {
      ASSERT_EQ(server_.get("/packages/" + name + "/versions/" + ids[1] + "/files/").status, 200u);
    }
    // A copy in place of the file: the versions share inodes, and the damage is to one tree only.
    const fs::path tree = c.older ? package / ".versions" / ids[1] / "tree" : package / "repo";
    ASSERT_TRUE(fs::is_directory(tree));
    for (const char* file : {"a.txt", "new.txt"}) {
      if (!fs::exists(tree / file)) continue;
      std::string content = read_file(tree / file);
      fs::remove(tree / file);
      write_file(tree / file, content);
    }
    c.damage(tree);
    std::vector<std::string> arguments = {"pull", c.older ? name + "@" + ids[1] : name, "out"};
    ClientResult pulled = pelk(arguments);
    EXPECT_EQ(pulled.exit_code, kRefused) << describe(pulled);
    EXPECT_THAT(pulled.err, HasSubstr("the pulled tree is not version " + (c.older ? ids[1] : ids[0])));
    EXPECT_THAT(pulled.err, HasSubstr(c.said));
    expect_nothing_left("out");
    EXPECT_FALSE(fs::exists(scratch_.path() / "out.part.etag"));
    // --no-check takes the tree as it comes.
    arguments.push_back("--no-check");
    ClientResult unchecked = pelk(arguments);
    EXPECT_EQ(unchecked.exit_code, 0) << describe(unchecked);
    EXPECT_THAT(unchecked.out, Not(HasSubstr("match the manifest")));
    fs::remove_all(scratch_.path() / "out");
  }

  // The stored manifest itself damaged: it no longer hashes to the id, so nothing is checked
  // against it and nothing is unpacked; the archive stays for a pull with --no-check.
  const std::string id = version_ids("damaged0").at(1);
  const fs::path manifest = server_.data_dir() / "repos/damaged0/.versions" / id / "manifest.gz";
  ASSERT_TRUE(fs::exists(manifest));
  const std::string rewrite = "gzip -dc '" + manifest.string() + "' | sed 's/ a.txt$/ b.txt/' | gzip -c > '" +
                              manifest.string() + ".new' && mv '" + manifest.string() + ".new' '" +
                              manifest.string() + "'";
  ASSERT_EQ(std::system(rewrite.c_str()), 0);
  ClientResult pulled = pelk({"pull", "damaged0@" + id, "out"});
  EXPECT_EQ(pulled.exit_code, kRefused) << describe(pulled);
  EXPECT_THAT(pulled.err, HasSubstr("is not the version's own (its SHA-256 is not the id)"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "out"));
  EXPECT_TRUE(fs::exists(scratch_.path() / "out.part"));
}

// A version's pull keeps every guarantee of the current one: killed halfway, it resumes with
// Range from its partial file, and the whole tree is then checked against the manifest.
TEST_F(ClientVersionTest, AnInterruptedPullOfAnOlderVersionResumes) {
  create_package("big");
  const Tree first = {{"data.bin", file_entry(random_bytes(11, 3 << 20))}};
  push_tree("big", first);
  push_tree("big", {{"small.txt", file_entry("small")}});
  const std::string older = version_ids("big").at(1);
  // A first pull stores the version's archive on the server, which answers ranges of it.
  ASSERT_EQ(pelk({"pull", "big@" + older, "--output", "primer.tar.gz"}).exit_code, 0);
  {
    RunningClient slow({"--url", url(), "pull", "big@" + older, "resumed", "--limit-rate", "256k"},
                       in_directory(scratch_.path()));
    const fs::path part = scratch_.path() / "resumed.part";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && (!fs::exists(part) || fs::file_size(part) < (512u << 10))) {
      ASSERT_TRUE(slow.running());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(slow.kill_and_wait(SIGKILL), 128 + SIGKILL);
    ASSERT_LT(fs::file_size(part), 3u << 20);
  }
  ClientResult resumed = pelk({"--json", "pull", "big", "--version", older.substr(0, 6), "resumed"});
  ASSERT_EQ(resumed.exit_code, 0) << describe(resumed);
  EXPECT_THAT(resumed.err, HasSubstr("resuming the download of big"));
  const json::value result = json::parse(resumed.out);
  EXPECT_GE(result.at("resumed_from").as_int64(), 512 << 10);
  EXPECT_EQ(result.at("version").as_string(), older);
  EXPECT_EQ(result.at("checked_against").as_string(), older);
  const Tree expected = with_pelk_toml(first, "big");
  const Tree actual = read_directory_tree(scratch_.path() / "resumed");
  EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);
}

// A push while the current snapshot downloads: the tree that arrives is the one the pull began
// with, which is no longer the current version, so it is not checked against the new one's manifest.
TEST_F(ClientVersionTest, APushDuringTheCurrentPullLeavesTheTreeUncheckedNotFailed) {
  create_package("moving");
  const Tree first = {{"data.bin", file_entry(random_bytes(21, 600'000))}};
  push_tree("moving", first);
  RunningClient slow({"--url", url(), "pull", "moving", "out", "--limit-rate", "256k"}, in_directory(scratch_.path()));
  const fs::path part = scratch_.path() / "out.part";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && (!fs::exists(part) || fs::file_size(part) < (64u << 10))) {
    ASSERT_TRUE(slow.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  push_tree("moving", {{"other.txt", file_entry("other")}});
  ASSERT_TRUE(slow.running()) << "the pull ended before the push: nothing was shown";
  ClientResult pulled = slow.wait(std::chrono::seconds(60));
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  EXPECT_THAT(pulled.err, HasSubstr("moving changed during the pull: the tree is not checked"));
  EXPECT_THAT(pulled.out, Not(HasSubstr("match the manifest")));
  const Tree expected = with_pelk_toml(first, "moving");
  const Tree actual = read_directory_tree(scratch_.path() / "out");
  EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);
}

// The pull follows the version's links (a link to a file arrives as the file, one to a directory
// as a copy of it): what came through a link is not in the manifest under that path, and is no
// mismatch; the files beside the links are checked.
TEST_F(ClientVersionTest, ATreeWithLinksPassesTheCheck) {
  create_package("linked");
  push_tree("linked", {{"README.md", file_entry("# linked\n")},
                       {"link-to-readme", symlink_entry("README.md")},
                       {"docs/a.md", file_entry("a")},
                       {"docs-link", symlink_entry("docs")}});
  ClientResult pulled = pelk({"--json", "pull", "linked", "out"});
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  const json::value result = json::parse(pulled.out);
  EXPECT_EQ(result.at("checked_against").as_string(), version_ids("linked").front());
  EXPECT_EQ(result.at("files_checked").as_int64(), 3);  // Pelk.toml, README.md, docs/a.md
  EXPECT_EQ(read_file(scratch_.path() / "out/docs-link/a.md"), "a");
  EXPECT_EQ(read_file(scratch_.path() / "out/link-to-readme"), "# linked\n");
}

// A server with access control: the token "client-writer-token" (named "writer") may write the
// packages app-*.
class ClientVersionAuthTest : public ClientVersionTest {
 protected:
  ClientVersionAuthTest()
      : ClientVersionTest(with_env({{"PELK_AUTH",
                                     "{tokens = [{name = \"writer\", sha256 = "
                                     "\"6584e2598725a35804b890b055e419749c52dabbf92eed969efadf15a8b4a330\", "
                                     "packages = [\"app-*\"]}]}"}})) {}
};

TEST_F(ClientVersionAuthTest, RestoreNeedsTheTokenOfAPush) {
  const ClientOptions writer = with_variables({{"PELK_TOKEN", "client-writer-token"}});
  ASSERT_EQ(pelk({"create", "app-v"}, writer).exit_code, 0);
  write_file(server_.data_dir() / "repos/app-v/Package.toml", "id = \"app-v-1\"\n");
  push_tree("app-v", kFirst, writer);
  push_tree("app-v", kSecond, writer);
  const std::vector<std::string> ids = version_ids("app-v");
  ASSERT_EQ(ids.size(), 2u);
  ClientResult listed = pelk({"versions", "app-v"});
  EXPECT_THAT(listed.out, HasSubstr("writer"));

  struct Case {
    ClientOptions options;
    int exit_code;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{{{}, kRefused, "a token is needed to restore version"},
                                         {with_variables({{"PELK_TOKEN", "wrong"}}), kRefused,
                                          "did not accept the token"},
                                         {writer, 0, "restored app-v"}}) {
    ClientResult restored = pelk({"restore", "app-v", ids[1]}, c.options);
    EXPECT_EQ(restored.exit_code, c.exit_code) << describe(restored);
    EXPECT_THAT(restored.out + restored.err, HasSubstr(c.said));
  }
  EXPECT_EQ(version_ids("app-v").front(), ids[1]);
}

}  // namespace
}  // namespace pelk::test
