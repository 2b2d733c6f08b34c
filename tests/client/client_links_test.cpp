// Links in a pushed tree, with the real `pelk` against the real server: links that stay inside
// go as links (hard links as hard links), and a link that leads out of the tree, nowhere, or to
// an entry left out stops the push before anything is sent, naming the link and where it leads.

#include "client/client_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;

struct stat link_status(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST_F(ClientTest, InTreeLinksGoAsLinksAndHardLinksAsHardLinks) {
  create_package("linked");
  fs::path directory = source("linked", {
      {"README.md", file_entry("# linked\n")},
      {"src/main.c", file_entry("int main(void) { return 0; }\n")},
      {"top-link", symlink_entry("README.md")},
      {"docs/up", symlink_entry("../README.md")},
      {"source-dir", symlink_entry("src")},
      {"docs/here", symlink_entry(".")},
  });
  // An absolute link into the tree, and one that climbs out and back in, go as the relative way.
  fs::create_symlink(fs::absolute(directory / "src/main.c"), directory / "absolute");
  fs::create_symlink("../linked/README.md", directory / "around");
  fs::create_hard_link(directory / "src/main.c", directory / "src/main-copy.c");

  ClientResult pushed = pelk({"push", "linked"});
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);

  fs::path repo = server_.data_dir() / "repos/linked/repo";
  const std::vector<std::pair<std::string, std::string>> links = {
      {"top-link", "README.md"}, {"docs/up", "../README.md"}, {"source-dir", "src"},
      {"docs/here", "."},        {"absolute", "src/main.c"},  {"around", "README.md"},
  };
  for (const auto& [link, text] : links) {
    ASSERT_TRUE(fs::is_symlink(repo / link)) << link;
    EXPECT_EQ(fs::read_symlink(repo / link).string(), text) << link;
  }
  struct stat first = link_status(repo / "src/main.c");
  struct stat second = link_status(repo / "src/main-copy.c");
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_nlink, 2u);
  EXPECT_EQ(read_file(repo / "src/main-copy.c"), "int main(void) { return 0; }\n");
}

// Each case: one link added to an otherwise good tree, and what the message must say of it.
struct UnsafeLink {
  const char* name;
  std::string link;
  std::string target;  // "@outside" stands for the folder beside the tree
  std::string said;
  std::vector<std::string> extra_arguments;
};

TEST_F(ClientTest, LinksOutOfTheTreeOrNowhereStopThePushBeforeSending) {
  create_package("unsafe");
  fs::path outside = scratch_.path() / "outside";
  write_tree(outside, {{"id_ed25519", file_entry("PRIVATE KEY")}, {"dir/file", file_entry("x")}});
  const std::vector<UnsafeLink> cases = {
      {"absolute to an outside file", "key", "@outside/id_ed25519", "outside the tree", {}},
      {"absolute to a system file", "cfg", "/etc/passwd", "outside the tree: /etc/passwd", {}},
      {"relative, climbing out", "sub/key", "../../outside/id_ed25519", "outside the tree", {}},
      {"to an outside directory", "home", "@outside/dir", "outside the tree", {}},
      {"to the tree's parent", "parent", "..", "outside the tree", {}},
      {"dangling", "gone", "no-such-file", "leads nowhere", {}},
      {"a loop", "loop", "loop", "leads nowhere", {}},
      {"to an excluded file", "to-log", "app.log", "leads to app.log, which is excluded", {"--exclude", "*.log"}},
      {"into an excluded directory", "to-sub", "sub/a.txt", "leads to sub/a.txt, which is excluded",
       {"--exclude", "sub/"}},
      {"outside, with --follow-links", "key", "@outside/id_ed25519", "outside the tree", {"--follow-links"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path directory = source("unsafe", {{"app.log", file_entry("log")}, {"sub/a.txt", file_entry("a")}});
    std::string target = c.target;
    if (target.starts_with("@outside")) target = outside.string() + target.substr(8);
    fs::create_symlink(target, directory / c.link);

    std::vector<std::string> arguments = {"push", "unsafe"};
    arguments.insert(arguments.end(), c.extra_arguments.begin(), c.extra_arguments.end());
    ClientResult pushed = pelk(arguments);
    EXPECT_EQ(pushed.exit_code, kLocalFile) << describe(pushed);
    EXPECT_THAT(pushed.err, HasSubstr(c.link + " -> " + target)) << describe(pushed);
    EXPECT_THAT(pushed.err, HasSubstr(c.said)) << describe(pushed);
    EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/unsafe/repo")) << "something was stored";
    fs::remove_all(directory);
  }
  EXPECT_EQ(read_file(outside / "id_ed25519"), "PRIVATE KEY");
}

TEST_F(ClientTest, EveryBadLinkIsNamedAtOnce) {
  create_package("many");
  fs::path directory = source("many", {{"a.txt", file_entry("a")}});
  fs::create_symlink("/etc/hostname", directory / "first");
  fs::create_symlink("missing", directory / "second");
  ClientResult pushed = pelk({"push", "many"});
  EXPECT_EQ(pushed.exit_code, kLocalFile) << describe(pushed);
  EXPECT_THAT(pushed.err, HasSubstr("first -> /etc/hostname"));
  EXPECT_THAT(pushed.err, HasSubstr("second -> missing"));
}

TEST_F(ClientTest, FollowLinksSendsWhatInTreeLinksLeadTo) {
  create_package("followed");
  fs::path directory = source("followed", {
      {"README.md", file_entry("# followed\n")},
      {"src/lib.c", file_entry("lib")},
      {"readme-link", symlink_entry("README.md")},
      {"src-link", symlink_entry("src")},
  });
  ClientResult pushed = pelk({"push", "followed", "--follow-links"});
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  fs::path repo = server_.data_dir() / "repos/followed/repo";
  EXPECT_FALSE(fs::is_symlink(repo / "readme-link"));
  EXPECT_EQ(read_file(repo / "readme-link"), "# followed\n");
  EXPECT_FALSE(fs::is_symlink(repo / "src-link"));
  EXPECT_EQ(read_file(repo / "src-link/lib.c"), "lib");
}

}  // namespace
}  // namespace pelk::test
