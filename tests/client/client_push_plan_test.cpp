// What `pelk push` sends, with the real binary against the real server: version-control folders
// left out, .gitignore files honoured beside .pelkignore and --exclude, --dry-run listing what
// would go without sending it, and --git warning about changes that are not committed.

#include "client/client_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reduces a stored tree to the paths of what is not a folder, so links are listed too. The order
// of the tree is kept, and the test below compares it with a list in byte order, where ".env"
// comes before "Pelk.toml" and that before "src/main.c".
std::vector<std::string> stored_files(const fs::path& repo) {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : read_directory_tree(repo)) {
    if (entry.kind != TreeEntry::Kind::directory) paths.push_back(path);
  }
  return paths;
}

TEST_F(ClientTest, VersionControlFoldersAndGitignoredFilesStayOut) {
  create_package("tidy");
  // The later or deeper rule wins: *.o drops main.o, but !keep.o in src/.gitignore brings
  // src/keep.o back, and !.env in .pelkignore overrules the .env line of .gitignore.
  // vendor/dep/.git is a file here, not a folder, and must stay out as well. Pelk.toml is not in
  // this list; source() adds it.
  source("tidy", {
      {".git/config", file_entry("[core]\n")},
      {".git/objects/ab/cdef", file_entry("object")},
      {".hg/store", file_entry("x")},
      {"vendor/dep/.git", file_entry("gitdir: ../../.git/modules/dep\n")},
      {".gitignore", file_entry("*.o\n/target/\n.env\n")},
      {"main.o", file_entry("x")},
      {"target/debug/app", file_entry("x")},
      {".env", file_entry("SECRET=1")},
      {"src/.gitignore", file_entry("generated.c\n!keep.o\n")},
      {"src/generated.c", file_entry("x")},
      {"src/keep.o", file_entry("kept by src/.gitignore")},
      {"src/main.c", file_entry("int main;")},
      {"vendor/dep/lib.c", file_entry("lib")},
      {".pelkignore", file_entry("!.env\n")},
  });
  ClientResult pushed = pelk({"push", "tidy", "--exclude", "vendor/dep/lib.c"});
  ASSERT_EQ(pushed.exit_code, 0) << describe(pushed);
  // The whole list is compared, so a file too many fails the test just as a missing one does. The
  // ignore files themselves are sent.
  EXPECT_EQ(stored_files(server_.data_dir() / "repos/tidy/repo"),
            (std::vector<std::string>{".env", ".gitignore", ".pelkignore", "Pelk.toml", "src/.gitignore",
                                      "src/keep.o", "src/main.c"}));
}

TEST_F(ClientTest, DryRunListsWhatWouldBeSentAndSendsNothing) {
  create_package("dry");
  fs::path directory = source("dry", {
      {"a.txt", file_entry(std::string(1500, 'a'))},
      {"docs/b.md", file_entry("bb")},
      {"skip.log", file_entry("x")},
      {"link", symlink_entry("a.txt")},
      {".git/HEAD", file_entry("ref: refs/heads/main\n")},
  });
  ClientResult listed = pelk({"push", "dry", "--dry-run", "--exclude", "*.log"});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  EXPECT_THAT(listed.out, HasSubstr("a.txt\n"));
  EXPECT_THAT(listed.out, HasSubstr("docs/\n"));
  EXPECT_THAT(listed.out, HasSubstr("docs/b.md\n"));
  EXPECT_THAT(listed.out, HasSubstr("link -> a.txt\n"));
  EXPECT_THAT(listed.out, Not(HasSubstr("skip.log")));
  EXPECT_THAT(listed.out, Not(HasSubstr(".git")));
  // Only the contents of regular files count: 1500 bytes of a.txt, 2 of docs/b.md and whatever
  // source() wrote to Pelk.toml. The link adds nothing.
  const std::uint64_t data_bytes = 1500 + 2 + fs::file_size(directory / "Pelk.toml");
  // The three are Pelk.toml, a.txt and docs/b.md; the folder and the link are listed but not
  // counted as files.
  EXPECT_THAT(listed.out, HasSubstr("3 files"));
  EXPECT_THAT(listed.out, HasSubstr("nothing was sent"));
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/dry/repo"));

  ClientResult as_json = pelk({"--json", "push", "dry", "--dry-run", "--exclude", "*.log"});
  ASSERT_EQ(as_json.exit_code, 0) << describe(as_json);
  boost::json::value document = boost::json::parse(as_json.out);
  EXPECT_EQ(document.at("data_bytes").to_number<std::uint64_t>(), data_bytes);
  EXPECT_EQ(document.at("entries").as_array().size(), 6u);  // ./, Pelk.toml, a.txt, docs, docs/b.md, link
  EXPECT_FALSE(fs::exists(server_.data_dir() / "repos/dry/repo"));

  // Nothing is sent, so a server that is not there makes no difference.
  ClientResult offline = run_client({"--url", "http://127.0.0.1:1", "push", directory.string(), "--dry-run"});
  EXPECT_EQ(offline.exit_code, 0) << describe(offline);
}

TEST_F(ClientTest, GitPushWarnsAboutUncommittedChanges) {
  create_package("gitwarn");
  fs::path directory = source("gitwarn", {{"committed.txt", file_entry("in HEAD")}});
  // ASSERT_EQ returns from the function it stands in, here the lambda, so a failed git command
  // marks the test as failed but does not end it.
  auto git = [&](const std::string& arguments) { ASSERT_EQ(run_git(directory, arguments), 0) << arguments; };
  git("init -q");
  // Pelk.toml has to be committed too, since with --git the tree comes from HEAD and not from the
  // disk.
  git("add Pelk.toml committed.txt");
  git("commit -q -m first");

  ClientResult clean = pelk({"push", "gitwarn", "--git"});
  ASSERT_EQ(clean.exit_code, 0) << describe(clean);
  EXPECT_THAT(clean.err, Not(HasSubstr("uncommitted")));

  // One tracked file is changed and one new file is not added, which makes the two changes the
  // warning must count.
  write_file(directory / "committed.txt", "changed on disk");
  write_file(directory / "new.txt", "not added");
  ClientResult dirty = pelk({"push", "gitwarn", "--git"});
  // Uncommitted changes only cause a warning; the push still succeeds and stores the text from
  // HEAD.
  ASSERT_EQ(dirty.exit_code, 0) << describe(dirty);
  EXPECT_THAT(dirty.err, HasSubstr("2 uncommitted changes"));
  EXPECT_THAT(dirty.err, HasSubstr("committed.txt"));
  EXPECT_THAT(dirty.err, HasSubstr("new.txt"));
  EXPECT_EQ(read_file(server_.data_dir() / "repos/gitwarn/repo/committed.txt"), "in HEAD");

  ClientResult listed = pelk({"push", "gitwarn", "--git", "--dry-run"});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  EXPECT_THAT(listed.out, HasSubstr("committed.txt"));
  EXPECT_THAT(listed.out, Not(HasSubstr("new.txt")));
  // The two are Pelk.toml and committed.txt. The listing on standard output follows HEAD, so
  // new.txt must not show up there.
  EXPECT_THAT(listed.out, HasSubstr("2 files"));
}

}  // namespace
}  // namespace pelk::test
