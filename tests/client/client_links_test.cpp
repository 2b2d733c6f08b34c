// Links in a pushed tree, with the real `pelk` against the real server: links that stay inside
// go as links (hard links as hard links), and a link that leads out of the tree, nowhere, or to
// an entry left out stops the push before anything is sent, naming the link and where it leads.
// A pull brings every name of one file back as hard links of one file, and makes hard links
// (from a scripted server on loopback) only to files its own archive unpacked before.

#include "client/client_fixture.h"
#include "client/hostile_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(first.st_nlink, 3u) << "its two names in the tree, and its object in the version store";
  EXPECT_EQ(read_file(repo / "src/main-copy.c"), "int main(void) { return 0; }\n");

  // The pull follows the links, and every name of one file comes back as a name of one file.
  ClientResult pulled = pelk({"pull", "linked", "copy"});
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  const fs::path copy = scratch_.path() / "copy";
  const std::vector<std::vector<std::string>> same_files = {
      {"src/main.c", "src/main-copy.c", "absolute", "source-dir/main.c", "source-dir/main-copy.c"},
      {"README.md", "top-link", "docs/up", "around"},
  };
  for (const auto& names : same_files) {
    struct stat one = link_status(copy / names.front());
    EXPECT_TRUE(S_ISREG(one.st_mode)) << names.front();
    EXPECT_EQ(one.st_nlink, names.size()) << names.front();
    for (const auto& name : names) EXPECT_EQ(link_status(copy / name).st_ino, one.st_ino) << name;
  }
  EXPECT_EQ(read_file(copy / "around"), "# linked\n");
}

// An archive a server sends, made in the test by Python's tarfile from MEMBER lines: "f NAME DATA",
// "h NAME TARGET" (a hard link), "s NAME TARGET" (a symbolic link), "d NAME".
std::string python_archive(const fs::path& work, const std::vector<std::string>& members) {
  const fs::path script = work / "make_archive.py";
  std::ofstream(script) << R"(import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.GNU_FORMAT) as out:
    for line in sys.argv[2:]:
        kind, name, text = (line.split(" ", 2) + [""])[:3]
        info = tarfile.TarInfo(name)
        info.type = {"f": tarfile.REGTYPE, "h": tarfile.LNKTYPE, "s": tarfile.SYMTYPE, "d": tarfile.DIRTYPE}[kind]
        data = text.encode() if kind == "f" else b""
        if kind in "hs":
            info.linkname = text
        info.size = len(data)
        info.mode = 0o755 if kind == "d" else 0o644
        out.addfile(info, io.BytesIO(data))
)";
  const fs::path archive = work / "served.tar.gz";
  std::string command = "python3 '" + script.string() + "' '" + archive.string() + "'";
  for (const auto& member : members) command += " '" + member + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(archive);
}

// Hard links in a pulled archive become hard links only to a file that the same archive unpacked
// before them, inside the destination: one that names a file outside, a name not (yet) unpacked,
// a link or a directory fails the unpack, which leaves nothing behind and links nothing outside.
TEST(ClientPullOfHardLinks, AreMadeOnlyToFilesTheArchiveUnpackedBefore) {
  TempDir work;
  write_file(work.path() / "victim", "outside");
  struct Case {
    const char* name;
    std::vector<std::string> members;
    bool unpacks;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"to an earlier file", {"f Pelk.toml name = \"pkg\"", "f a.txt data", "h sub/b.txt a.txt"}, true, ""},
      {"climbing out to a file beside the destination", {"f Pelk.toml x", "h stolen ../victim"}, false,
       "leads outside the destination"},
      {"to an absolute path", {"f Pelk.toml x", "h passwd " + (work.path() / "victim").string()}, false,
       "hard link names no file unpacked before it"},
      {"to a file that comes later", {"h early a.txt", "f a.txt data", "f Pelk.toml x"}, false,
       "hard link names no file unpacked before it"},
      {"to a symbolic link", {"f Pelk.toml x", "s link Pelk.toml", "h again link"}, false,
       "hard link names no file unpacked before it"},
      {"to a directory", {"f Pelk.toml x", "d dir", "f dir/inner x", "h again dir"}, false,
       "hard link names no file unpacked before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = python_archive(work.path(), c.members);
    HostileServer server([&](const std::string&) {
      return HostileAnswer{http_answer("200 OK", "Content-Type: application/octet-stream\r\n", archive)};
    });
    ClientOptions options;
    options.working_dir = work.path();
    ClientResult pulled = run_client({"--url", server.url(), "pull", "pkg", "out"}, options);
    if (c.unpacks) {
      ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
      EXPECT_EQ(link_status(work.path() / "out/sub/b.txt").st_ino, link_status(work.path() / "out/a.txt").st_ino);
      EXPECT_EQ(read_file(work.path() / "out/sub/b.txt"), "data");
      fs::remove_all(work.path() / "out");
    } else {
      EXPECT_EQ(pulled.exit_code, kLocalFile) << describe(pulled);
      EXPECT_THAT(pulled.err, HasSubstr(c.said)) << describe(pulled);
      EXPECT_FALSE(fs::exists(work.path() / "out"));
    }
    fs::remove(work.path() / "out.part");  // a whole download that did not unpack is kept for the next pull
    fs::remove(work.path() / "out.part.etag");
    EXPECT_EQ(fs::hard_link_count(work.path() / "victim"), 1u);
  }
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
