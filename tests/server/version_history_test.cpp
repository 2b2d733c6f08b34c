// Whole-server tests of stored versions: every push listed as a version named by its manifest's
// digest, the pull of an older version (the bytes its pull gave when it was current, immutable,
// ranges), the manifest, restore behind the push's tokens, retention, files stored once across
// versions, `pelk-server verify` finding a file edited in place, which is never spread into
// a later version, and the pages: the list, the comparison, a file's line diff and the newest
// versions on the package page.

#include "server/server_process.h"
#include "server/snapshot_tree.h"
#include "server/token_digest.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace pelk::test::version_history {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::testing::HasSubstr;

constexpr std::string_view kWriter = "history-writer-1";  // may write p
constexpr std::string_view kViewer = "history-viewer-2";  // may write nothing

Tree tree_with(std::map<std::string, std::string> files) {
  Tree tree;
  tree.emplace("Pelk.toml", file_entry("name = \"p\"\n"));
  for (auto& [path, bytes] : files) tree.insert_or_assign(path, file_entry(std::move(bytes)));
  return tree;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs `pelk-server verify ARGS` in `working_dir` (whose data directory it checks).
CommandResult run_verify(const fs::path& working_dir, const std::string& args) {
  const std::string command =
      fmt::format("cd '{}' && '{}' verify {} 2>&1", working_dir.string(), server_binary().string(), args);
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class VersionHistory : public ::testing::Test {
 protected:
  explicit VersionHistory(std::map<std::string, std::string> env = {}) : server_(with_env(std::move(env))) {
    for (std::string_view name : {"p", "q"}) {
      fs::create_directories(package(name));
      write_file(package(name) / "Package.toml", "id = \"1\"\n");
    }
  }

  fs::path package(std::string_view name = "p") const { return server_.data_dir() / "repos" / std::string(name); }

  // The tree written once and packed by GNU tar: the same archive bytes for every push of it.
  // Its files carry one fixed time, as a checkout's unchanged files keep theirs from one version
  // to the next.
  // `finish` may change the written tree before it is packed.
  std::string archive_of(const Tree& tree, const std::function<void(const fs::path&)>& finish = {}) {
    const fs::path source = scratch_.path() / fmt::format("tree-{}", made_);
    write_tree(source, tree);
    if (finish) finish(source);
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (entry.is_regular_file() && !entry.is_symlink()) fs::last_write_time(entry.path(), file_time_);
    }
    return pack_with_tar(source, scratch_.path() / fmt::format("archive-{}.tar.gz", made_++));
  }

  HttpResponse push(const std::string& archive, std::string_view name = "p",
                    const std::map<std::string, std::string>& headers = {}) const {
    return server_.request("POST", fmt::format("/api/pkg/{}/push", name), archive, headers);
  }

  json::array versions(std::string_view name = "p") const {
    HttpResponse answer = server_.get(fmt::format("/api/pkg/{}/versions", name));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    return json::parse(answer.body).as_array();
  }

  std::vector<std::string> version_ids(std::string_view name = "p") const {
    std::vector<std::string> ids;
    for (const auto& version : versions(name)) ids.emplace_back(version.at("id").as_string());
    return ids;
  }

  // Pushes `tree` (200 expected) and returns the id of the version it became.
  std::string push_version(const Tree& tree, std::string_view name = "p") {
    HttpResponse answer = push(archive_of(tree), name);
    EXPECT_EQ(answer.status, 200u) << answer.header("pelk-reason");
    auto ids = version_ids(name);
    return ids.empty() ? std::string() : ids.front();
  }

  std::string version_path(std::string_view id, std::string_view what) const {
    return fmt::format("/api/pkg/p/versions/{}/{}", id, what);
  }

  TempDir scratch_;
  ServerProcess server_;
  int made_ = 0;
  const fs::file_time_type file_time_ = fs::file_time_type::clock::now() - std::chrono::hours(24);
};

TEST_F(VersionHistory, EveryPushIsAVersionNamedByItsManifestNewestFirst) {
  const Tree first = tree_with({{"a.txt", "one"}, {"docs/guide.md", "guide"}});
  const Tree second = tree_with({{"a.txt", "two"}, {"docs/guide.md", "guide"}});
  const Tree third = tree_with({{"a.txt", "three"}, {"b.txt", "new"}});
  const std::string id1 = push_version(first);
  const std::string id2 = push_version(second);
  const std::string id3 = push_version(third);
  EXPECT_EQ(version_ids(), (std::vector<std::string>{id3, id2, id1}));

  const json::array listed = versions();
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].at("current").as_bool(), i == 0) << i;
    EXPECT_TRUE(listed[i].at("pusher").is_null());  // tokens are off
  }
  // Pelk.toml, a.txt, b.txt: 11 + 5 + 3 bytes in 3 entries.
  EXPECT_EQ(listed[0].at("entries").to_number<std::uint64_t>(), 3u);
  EXPECT_EQ(listed[0].at("size").to_number<std::uint64_t>(), 19u);

  for (const std::string& id : {id1, id2, id3}) {
    HttpResponse text = server_.get(version_path(id, "manifest?format=text"));
    ASSERT_EQ(text.status, 200u);
    EXPECT_EQ(sha256_hex(text.body), id) << "the id is the digest of the canonical manifest";
    EXPECT_TRUE(text.body.starts_with("pelk-manifest 1\n"));
  }
  // The JSON manifest names every entry with its content's digest.
  HttpResponse manifest = server_.get(version_path(id1, "manifest"));
  ASSERT_EQ(manifest.status, 200u);
  EXPECT_THAT(manifest.header("cache-control"), HasSubstr("immutable"));
  std::map<std::string, std::string> digests;
  const json::value document = json::parse(manifest.body);
  for (const auto& entry : document.at("entries").as_array()) {
    const auto& sha = entry.at("sha256");
    digests[std::string(entry.at("path").as_string())] = sha.is_null() ? "-" : std::string(sha.as_string());
  }
  EXPECT_EQ(digests, (std::map<std::string, std::string>{{"Pelk.toml", sha256_hex("name = \"p\"\n")},
                                                          {"a.txt", sha256_hex("one")},
                                                          {"docs", "-"},
                                                          {"docs/guide.md", sha256_hex("guide")}}));
}

TEST_F(VersionHistory, MissingPackagesAndVersionsAreNotFound) {
  const std::string id = push_version(tree_with({{"a.txt", "one"}}));
  const std::string unknown(64, 'a');
  struct Case {
    std::string method, target;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/api/pkg/nosuch/versions"},
                                         {"GET", "/api/pkg/nosuch/versions/" + id + "/pull"},
                                         {"GET", version_path(unknown, "pull")},
                                         {"GET", version_path(unknown, "manifest")},
                                         {"GET", version_path("not-an-id", "manifest")},
                                         {"POST", version_path(unknown, "restore")},
                                         {"POST", "/api/pkg/q/versions/" + id + "/restore"}}) {
    HttpResponse answer = server_.request(c.method, c.target);
    EXPECT_EQ(answer.status, 404u) << c.method << " " << c.target;
    EXPECT_THAT(answer.body, HasSubstr("NotFound")) << c.target;
  }
}

TEST_F(VersionHistory, TheSameTreeIsTheSameVersionInAnyPackage) {
  const std::string archive = archive_of(tree_with({{"a.txt", "shared"}, {"big.bin", random_bytes(1, 50000)}}));
  ASSERT_EQ(push(archive, "p").status, 200u);
  ASSERT_EQ(push(archive, "q").status, 200u);
  const auto in_p = versions("p");
  ASSERT_EQ(in_p.size(), 1u);
  EXPECT_EQ(version_ids("q"), version_ids("p"));
  // Pushed again, the tree stays one version, pushed anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(push(archive, "p").status, 200u);
  const auto again = versions("p");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0].at("pushed_unix").as_int64(), in_p[0].at("pushed_unix").as_int64());
}

// A tree with what a pack sees beyond the manifest: directories, links to a file and to a
// directory, two separate files that are one object (same bytes and time), and a hard link.
Tree rich_tree(std::string a_text) {
  Tree tree = tree_with({{"a.txt", std::move(a_text)},
                         {"big.bin", random_bytes(2, 300000)},
                         {"dir/sub/deep.txt", "deep"},
                         {"dir/same-1.txt", "same"},
                         {"same-2.txt", "same"}});
  tree.emplace("to-a", symlink_entry("a.txt"));
  tree.emplace("to-dir", symlink_entry("dir/sub"));
  return tree;
}
void add_hard_link(const fs::path& source) { fs::create_hard_link(source / "dir" / "sub" / "deep.txt", source / "hard.txt"); }

TEST_F(VersionHistory, AnOlderVersionPullsTheBytesItsPullGaveWhenCurrent) {
  const Tree first = rich_tree("one");
  const std::string first_archive = archive_of(first, add_hard_link);
  HttpResponse pushed = push(first_archive);
  ASSERT_EQ(pushed.status, 200u) << pushed.header("pelk-reason");
  const std::string id1 = version_ids().front();
  HttpResponse current = server_.get("/api/pkg/p/pull");
  ASSERT_EQ(current.status, 200u);
  HttpResponse as_version = server_.get(version_path(id1, "pull"));
  ASSERT_EQ(as_version.status, 200u);
  EXPECT_EQ(as_version.body, current.body) << "the current version pulls as the current pull";
  push_version(tree_with({{"a.txt", "two"}, {"big.bin", random_bytes(2, 300000)}}));
  // The replaced version is kept compact: its files are objects, it has no tree of its own.
  EXPECT_FALSE(fs::exists(package() / ".versions" / id1 / "tree"));
  EXPECT_TRUE(fs::is_directory(package() / ".versions" / "objects"));

  for (int attempt = 0; attempt < 2; ++attempt) {  // packed, then from the cache
    HttpResponse older = server_.get(version_path(id1, "pull"));
    ASSERT_EQ(older.status, 200u);
    EXPECT_EQ(older.header("content-type"), "application/octet-stream");
    EXPECT_EQ(older.header("etag"), "\"" + id1 + "\"");
    EXPECT_EQ(older.header("pelk-version"), id1);
    EXPECT_THAT(older.header("cache-control"), HasSubstr("immutable"));
    EXPECT_EQ(older.body, current.body) << "attempt " << attempt;
  }
  auto tree = read_tar_gz(current.body);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // A pull follows links: what they lead to is pulled at their names.
  Tree expected = first;
  expected.insert_or_assign("hard.txt", file_entry("deep"));
  expected.insert_or_assign("to-a", file_entry("one"));
  expected.erase("to-dir");
  expected.emplace("to-dir/deep.txt", file_entry("deep"));
  EXPECT_TRUE(same_tree(*tree, expected)) << describe_difference(expected, *tree);
  // A new pack of a tree built again (the next push retires the one built for the pull above,
  // and the cached archive goes with the version's cache entry) gives the same bytes again.
  push_version(tree_with({{"a.txt", "three"}}));
  EXPECT_FALSE(fs::exists(package() / ".versions" / id1 / "tree"));
  for (const auto& entry : fs::directory_iterator(package())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".pull-") && name.ends_with(".tar.gz")) fs::remove(entry.path());
  }
  HttpResponse rebuilt = server_.get(version_path(id1, "pull"));
  ASSERT_EQ(rebuilt.status, 200u);
  EXPECT_EQ(rebuilt.body, current.body) << "packed from a tree built again";
  HttpResponse restored = server_.request("POST", version_path(id1, "restore"));
  ASSERT_EQ(restored.status, 200u) << restored.body;
  EXPECT_EQ(server_.get("/api/pkg/p/pull").body, current.body) << "the restored tree packs as it did";
  // Pushed again while compact, the version comes back as the pushed copy, which packs alike.
  push_version(tree_with({{"a.txt", "four"}}));
  ASSERT_EQ(push(first_archive).status, 200u);
  EXPECT_EQ(version_ids().front(), id1);
  EXPECT_EQ(server_.get("/api/pkg/p/pull").body, current.body) << "pushed again";

  HttpResponse unchanged = server_.get(version_path(id1, "pull"), {{"If-None-Match", "\"" + id1 + "\""}});
  EXPECT_EQ(unchanged.status, 304u);
  // A range is answered from the stored archive once it is named (just after the first pack).
  HttpResponse part;
  for (int attempt = 0; attempt < 50 && part.status != 206; ++attempt) {
    part = server_.get(version_path(id1, "pull"), {{"Range", "bytes=100-199"}});
    if (part.status != 206) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, current.body.substr(100, 100));
}

// A snapshot that is no version (written before history was on, or by hand) becomes one when a
// push replaces it, instead of being lost.
TEST_F(VersionHistory, ASnapshotFromBeforeHistoryBecomesAVersionWhenReplaced) {
  const Tree by_hand = tree_with({{"a.txt", "written by hand"}, {"dir/b.txt", "b"}});
  write_tree(package() / "repo", by_hand);
  const std::string id2 = push_version(tree_with({{"a.txt", "pushed"}}));
  const std::vector<std::string> ids = version_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.front(), id2);
  HttpResponse older = server_.get(version_path(ids.back(), "pull"));
  ASSERT_EQ(older.status, 200u);
  auto pulled = read_tar_gz(older.body);
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_TRUE(same_tree(*pulled, by_hand)) << describe_difference(by_hand, *pulled);
}

TEST_F(VersionHistory, RestoreMakesAStoredVersionCurrentAgain) {
  const Tree first = tree_with({{"a.txt", "one"}});
  const Tree second = tree_with({{"a.txt", "two"}, {"only-second.txt", "x"}});
  const std::string id1 = push_version(first);
  const std::string id2 = push_version(second);
  HttpResponse restored = server_.request("POST", version_path(id1, "restore"));
  ASSERT_EQ(restored.status, 200u) << restored.body;
  const json::value record = json::parse(restored.body);
  EXPECT_EQ(record.at("id").as_string(), id1);
  EXPECT_TRUE(record.at("current").as_bool());

  EXPECT_EQ(version_ids(), (std::vector<std::string>{id1, id2}));
  auto pulled = read_tar_gz(server_.get("/api/pkg/p/pull").body);
  ASSERT_TRUE(pulled.has_value()) << pulled.error();
  EXPECT_TRUE(same_tree(*pulled, first)) << describe_difference(first, *pulled);
  EXPECT_FALSE(fs::exists(package() / "repo" / "only-second.txt"));
  EXPECT_EQ(server_.get("/api/pkg/p").status, 200u);
  // Restoring the current version changes nothing but its push time.
  EXPECT_EQ(server_.request("POST", version_path(id1, "restore")).status, 200u);
  EXPECT_EQ(version_ids(), (std::vector<std::string>{id1, id2}));
  // A push of a stored tree brings that version back too.
  ASSERT_EQ(push(archive_of(second)).status, 200u);
  EXPECT_EQ(version_ids().size(), 2u);
}

TEST_F(VersionHistory, UnchangedFilesAreStoredOnceAndAnEditInPlaceIsNeverSpread) {
  const std::string big = random_bytes(3, 200000);
  const std::string id1 = push_version(tree_with({{"big.bin", big}, {"a.txt", "one"}}));
  EXPECT_EQ(run_verify(server_.working_dir(), "p").status, 0);
  push_version(tree_with({{"big.bin", big}, {"a.txt", "two"}}));
  // The first version is kept compact: its files are objects, named by digest, mode and time.
  auto object_of = [&](const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    const fs::path fanout = package() / ".versions" / "objects" / hex.substr(0, 1);
    for (const auto& entry : fs::directory_iterator(fanout)) {
      if (entry.path().filename().string().starts_with(hex + "-0")) return entry.path();
    }
    return fs::path();
  };
  const fs::path kept = object_of(big);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(inode_of(package() / "repo" / "big.bin"), inode_of(kept)) << "stored once";
  EXPECT_NE(inode_of(package() / "repo" / "a.txt"), inode_of(object_of("one")));
  const CommandResult clean = run_verify(server_.working_dir(), "");
  EXPECT_EQ(clean.status, 0) << clean.output;
  EXPECT_THAT(clean.output, HasSubstr("2 versions of 2 packages verified: 0 damaged"));

  // Someone edits the current tree's file in place: both versions that share it are damaged.
  {
    std::fstream file(package() / "repo" / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(10);
    file.write("EDITED", 6);
  }
  const CommandResult damaged = run_verify(server_.working_dir(), "p");
  EXPECT_EQ(damaged.status, 1) << damaged.output;
  EXPECT_THAT(damaged.output, HasSubstr(id1 + " big.bin: content differs"));

  // The next push of the original file gets a copy of its own, with the pushed content.
  const std::string id3 = push_version(tree_with({{"big.bin", big}, {"a.txt", "three"}}));
  const fs::path now = package() / "repo" / "big.bin";
  EXPECT_EQ(read_file(now), big);
  EXPECT_NE(inode_of(now), inode_of(kept));
  const CommandResult after = run_verify(server_.working_dir(), "p");
  EXPECT_EQ(after.status, 1);
  // An object gone: verify names it, and the version cannot be read (an error, not "no such version").
  fs::remove(object_of("one"));
  EXPECT_THAT(run_verify(server_.working_dir(), "p").output, HasSubstr(id1 + " a.txt: missing"));
  EXPECT_EQ(server_.get("/packages/p/versions/" + id1 + "/files/").status, 500u);
  EXPECT_EQ(server_.get(version_path(id1, "pull")).status, 500u);
  EXPECT_THAT(after.output, ::testing::Not(HasSubstr(id3))) << "the new version is whole";
  EXPECT_EQ(run_verify(server_.working_dir(), "nosuch").status, 1);
}

TEST_F(VersionHistory, TheVersionsPageListsAndComparesVersions) {
  const std::string id1 = push_version(tree_with({{"a.txt", "one"}, {"gone.txt", "x"}}));
  const std::string id2 = push_version(tree_with({{"a.txt", "two!"}, {"new <b>.txt", "fresh"}}));
  HttpResponse list = server_.get("/packages/p/versions");
  ASSERT_EQ(list.status, 200u);
  EXPECT_THAT(list.header("content-type"), HasSubstr("text/html"));
  EXPECT_THAT(list.body, HasSubstr("title=\"" + id1 + "\""));
  EXPECT_THAT(list.body, HasSubstr("title=\"" + id2 + "\""));
  EXPECT_THAT(list.body, HasSubstr("/api/pkg/p/versions/" + id1 + "/pull"));
  EXPECT_THAT(list.body, HasSubstr("/packages/p/versions?from=" + id1 + "&amp;to=" + id2));

  HttpResponse compared = server_.get("/packages/p/versions?from=" + id1 + "&to=" + id2);
  ASSERT_EQ(compared.status, 200u);
  EXPECT_THAT(compared.body, HasSubstr("1 added, 1 removed, 1 changed."));
  EXPECT_THAT(compared.body, HasSubstr("<code>new &lt;b&gt;.txt</code>"));  // names escaped
  EXPECT_THAT(compared.body, HasSubstr("<td>removed</td><td class=\"name\"><code>gone.txt</code>"));

  EXPECT_EQ(server_.get("/packages/p/versions?from=" + id1 + "&to=" + std::string(64, 'c')).status, 404u);

  // The file browser at a version shows that version's files, its links staying within it.
  HttpResponse folder = server_.get("/packages/p/versions/" + id1 + "/files/");
  ASSERT_EQ(folder.status, 200u);
  EXPECT_THAT(folder.body, HasSubstr("/packages/p/versions/" + id1 + "/files/gone.txt"));
  EXPECT_THAT(folder.body, ::testing::Not(HasSubstr("new &lt;b&gt;.txt")));
  HttpResponse view = server_.get("/packages/p/versions/" + id1 + "/files/a.txt");
  ASSERT_EQ(view.status, 200u);
  EXPECT_THAT(view.body, HasSubstr("/packages/p/versions/" + id1 + "/raw/a.txt"));
  EXPECT_EQ(server_.get("/packages/p/versions/" + id1 + "/raw/a.txt").body, "one");
  EXPECT_EQ(server_.get("/packages/p/versions/" + id2 + "/raw/a.txt").body, "two!");
  EXPECT_EQ(server_.get("/packages/p/raw/a.txt").body, "two!");
  for (const std::string& missing : {"/packages/p/versions/" + id2 + "/files/gone.txt",
                                     "/packages/p/versions/" + std::string(64, 'c') + "/files/",
                                     "/packages/p/versions/" + std::string(64, 'c') + "/raw/a.txt",
                                     std::string("/packages/p/versions/not-an-id/files/")}) {
    EXPECT_EQ(server_.get(missing).status, 404u) << missing;
  }
  EXPECT_EQ(server_.get("/packages/nosuch/versions").status, 404u);
}

// A link to lines names the version shown, so that it shows the same lines after later pushes.
TEST_F(VersionHistory, LineLinksNameTheVersionShown) {
  const std::string id1 = push_version(tree_with({{"a.txt", "one\ntwo\n"}}));
  const std::string id2 = push_version(tree_with({{"a.txt", "three\n"}}));
  EXPECT_THAT(server_.get("/packages/p/files/a.txt").body,
              HasSubstr("data-href=\"/packages/p/versions/" + id2 + "/files/a.txt\""));
  EXPECT_THAT(server_.get("/packages/p/versions/" + id1 + "/files/a.txt").body,
              HasSubstr("data-href=\"/packages/p/versions/" + id1 + "/files/a.txt\""));
}

// The line diff of one file between two versions, from the comparison page's link: lines removed,
// added and around them; a file in one version only; the bounds (bytes, lines, lines that differ)
// and binary files said and linked raw; names and lines escaped; paths in neither version 404.
TEST_F(VersionHistory, TheLineDiffOfAFileBetweenTwoVersions) {
  const std::string hostile = "we\"ird <&> \xd7\xa9.txt";
  std::string many_before, many_after, long_lines;
  for (int i = 0; i < 1500; ++i) {
    many_before += fmt::format("before {}\n", i);
    many_after += fmt::format("after {}\n", i);
  }
  for (int i = 0; i < 20001; ++i) long_lines += "x\n";
  const std::string large(1100 * 1024, 'y');
  const std::string id1 = push_version(tree_with({{"change.txt", "a\nb\nc\nd\n"},
                                                  {"drop.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
                                                  {"gone.txt", "left\n"},
                                                  {"bin.dat", std::string("\x01\x00\x02", 3)},
                                                  {"many.txt", many_before},
                                                  {"long.txt", "x\n"},
                                                  {"large.txt", "y"},
                                                  {hostile, "<script>alert(1)</script>\n"}}));
  const std::string id2 = push_version(tree_with({{"change.txt", "a\nB\nc\nd\ne\n"},
                                                  {"drop.txt", "1\n2\n3\n4\n5\n7\n8\n9\n10\n"},
                                                  {"new.txt", "fresh\nlines\n"},
                                                  {"bin.dat", std::string("\x01\x00\x03", 3)},
                                                  {"many.txt", many_after},
                                                  {"long.txt", long_lines},
                                                  {"large.txt", large},
                                                  {hostile, "<b>bold</b>\n"}}));
  ASSERT_NE(id1, id2);
  const std::string diff_root = "/packages/p/versions/" + id2 + "/diff/";
  auto raw = [&](const std::string& id, std::string_view path) {
    return fmt::format("href=\"/packages/p/versions/{}/raw/{}\"", id, path);
  };
  auto row = [](std::string_view kind, std::string_view before, std::string_view after, std::string_view sign,
                std::string_view text) {
    return fmt::format("<tr class=\"{0}\"><td class=\"line\">{1}</td><td class=\"line\">{2}</td><td class=\"sign\" "
                       "aria-label=\"{0}\">{3}</td><td class=\"diff-text\" dir=\"auto\">{4}</td></tr>",
                       kind, before, after, sign, text);
  };

  // The comparison page links the diff of each file changed in both, and of no other entry.
  const HttpResponse compared = server_.get("/packages/p/versions?from=" + id1 + "&to=" + id2);
  ASSERT_EQ(compared.status, 200u);
  const std::string hostile_encoded = "we%22ird%20%3C%26%3E%20%D7%A9.txt";
  for (std::string_view path : {std::string_view("change.txt"), std::string_view("bin.dat"), std::string_view(hostile_encoded)}) {
    EXPECT_THAT(compared.body, HasSubstr("href=\"" + diff_root + std::string(path) + "?from=" + id1 + "\"")) << path;
  }
  EXPECT_THAT(compared.body, ::testing::Not(HasSubstr(diff_root + "new.txt")));
  EXPECT_THAT(compared.body, ::testing::Not(HasSubstr(diff_root + "gone.txt")));

  struct Case {
    std::string path;  // as in the URL
    unsigned status;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"change.txt",
       200,
       {"1 line removed, 2 added.", row("same", "1", "1", " ", "a"), row("removed", "2", "", "-", "b"),
        row("added", "", "2", "+", "B"), row("same", "4", "4", " ", "d"), row("added", "", "5", "+", "e"),
        raw(id1, "change.txt"), raw(id2, "change.txt")},
       {"Not shown as a diff"}},
      // Three lines of context each side: the first lines are out of the diff.
      {"drop.txt",
       200,
       {"1 line removed, 0 added.", row("same", "3", "3", " ", "3"), row("removed", "6", "", "-", "6"),
        row("same", "9", "8", " ", "9")},
       {row("same", "2", "2", " ", "2"), row("same", "10", "9", " ", "10")}},
      {"gone.txt", 200, {"every line is removed.", row("removed", "1", "", "-", "left")}, {raw(id2, "gone.txt")}},
      {"new.txt",
       200,
       {"every line is added.", "0 lines removed, 2 added.", row("added", "", "2", "+", "lines")},
       {raw(id1, "new.txt")}},
      {"bin.dat",
       200,
       {"Not shown as a diff: the earlier file is a binary file.", raw(id1, "bin.dat"), raw(id2, "bin.dat")},
       {"diff-table"}},
      {"many.txt", 200, {"Not shown as a diff: more than 2000 lines differ.", raw(id2, "many.txt")}, {"diff-table"}},
      {"long.txt", 200, {"Not shown as a diff: a file has more than 20000 lines.", raw(id2, "long.txt")}, {"diff-table"}},
      {"large.txt", 200, {"Not shown as a diff: the later file is larger than 1.0 MiB.", raw(id1, "large.txt")}, {"diff-table"}},
      {hostile_encoded,
       200,
       {"<h1 class=\"path-title\" dir=\"auto\">we&quot;ird &lt;&amp;&gt; \xd7\xa9.txt</h1>",
        row("removed", "1", "", "-", "&lt;script&gt;alert(1)&lt;/script&gt;"),
        row("added", "", "1", "+", "&lt;b&gt;bold&lt;/b&gt;"), raw(id2, hostile_encoded)},
       {"<script>", "<b>"}},
      {"nosuch.txt", 404, {}, {}},
      {"", 404, {}, {}},
      {"..%2fPelk.toml", 404, {}, {}},
  };
  for (const Case& c : cases) {
    const HttpResponse answer = server_.get(diff_root + c.path + "?from=" + id1);
    EXPECT_EQ(answer.status, c.status) << c.path;
    for (const std::string& text : c.shown) EXPECT_THAT(answer.body, HasSubstr(text)) << c.path;
    for (const std::string& text : c.absent) EXPECT_THAT(answer.body, ::testing::Not(HasSubstr(text))) << c.path;
  }
  // The versions must both be stored ones.
  for (const std::string& target : {diff_root + "change.txt", diff_root + "change.txt?from=" + std::string(64, 'c'),
                                    "/packages/p/versions/" + std::string(64, 'c') + "/diff/change.txt?from=" + id1,
                                    "/packages/nosuch/versions/" + id2 + "/diff/change.txt?from=" + id1}) {
    EXPECT_EQ(server_.get(target).status, 404u) << target;
  }
}

// The package page lists the newest versions once there are two, linking the full list.
TEST_F(VersionHistory, ThePackagePageListsTheNewestVersions) {
  const std::string id1 = push_version(tree_with({{"a.txt", "one"}}));
  EXPECT_THAT(server_.get("/packages/p").body, ::testing::Not(HasSubstr("recent-versions-heading")));
  std::vector<std::string> ids{id1};
  for (int i = 2; i <= 7; ++i) ids.push_back(push_version(tree_with({{"a.txt", std::to_string(i)}})));
  const HttpResponse page = server_.get("/packages/p");
  ASSERT_EQ(page.status, 200u);
  EXPECT_THAT(page.body, HasSubstr("recent-versions-heading"));
  EXPECT_THAT(page.body, HasSubstr("href=\"/packages/p/versions\">All 7 versions</a>"));
  EXPECT_THAT(page.body, HasSubstr("<time datetime=\""));
  // The five newest, the newest marked current; the two oldest only on the full list.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string link = fmt::format("<a href=\"/packages/p/versions/{}/files/\"><code title=\"{}\">{}</code></a>",
                                         ids[i], ids[i], ids[i].substr(0, 12));
    if (i >= 2) {
      EXPECT_THAT(page.body, HasSubstr(link)) << i;
    } else {
      EXPECT_THAT(page.body, ::testing::Not(HasSubstr(ids[i]))) << i;
    }
  }
  EXPECT_THAT(page.body, HasSubstr(ids.back().substr(0, 12) + "</code></a> <strong>(current)</strong>"));
}

class HistoryOff : public VersionHistory {
 protected:
  HistoryOff() : VersionHistory({{"PELK_HISTORY", "{keep = 0}"}}) {}
};

TEST_F(HistoryOff, ThePackagePageListsNoVersions) {
  for (std::string_view content : {"one", "two", "three"}) {
    ASSERT_EQ(push(archive_of(tree_with({{"a.txt", std::string(content)}}))).status, 200u);
  }
  const HttpResponse page = server_.get("/packages/p");
  ASSERT_EQ(page.status, 200u);
  EXPECT_THAT(page.body, HasSubstr("/packages/p/files/a.txt"));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("recent-versions-heading")));
}

struct RetentionCase {
  std::string name;
  std::map<std::string, std::string> env;
  int pushes;
  bool pause_between;           // lets a one-second max_age pass
  std::size_t listed_after;     // versions listed after the pushes
};

void PrintTo(const RetentionCase& c, std::ostream* out) { *out << c.name; }

class Retention : public VersionHistory, public ::testing::WithParamInterface<RetentionCase> {
 protected:
  Retention() : VersionHistory(GetParam().env) {}
};

TEST_P(Retention, KeepsTheNewestVersionsAndAlwaysTheCurrentOne) {
  const RetentionCase& c = GetParam();
  std::vector<std::string> pushed;
  for (int i = 0; i < c.pushes; ++i) {
    if (c.pause_between && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(push(archive_of(tree_with({{"n.txt", std::to_string(i)}}))).status, 200u);
    auto ids = version_ids();
    if (!ids.empty()) pushed.push_back(ids.front());
  }
  const auto ids = version_ids();
  ASSERT_EQ(ids.size(), c.listed_after);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], pushed[pushed.size() - 1 - i]);
  // The metrics count the versions stored and those removed.
  const std::string metrics = server_.get("/metrics").body;
  const std::size_t stored = c.listed_after == 0 ? 0 : static_cast<std::size_t>(c.pushes);
  EXPECT_THAT(metrics, HasSubstr(fmt::format("pelk_versions_stored_total {}\n", stored)));
  if (stored > c.listed_after) {
    EXPECT_THAT(metrics, HasSubstr(fmt::format("pelk_version_removals_total {}\n", stored - c.listed_after)));
  }
  // A removed version's record goes with it, and its files with it: what is listed is all that
  // is kept. Each version's own file is "n.txt" holding its number.
  // The objects of removed versions go in the background, soon after the push.
  std::size_t records = 0;
  if (fs::exists(package() / ".versions")) {
    for (const auto& entry : fs::directory_iterator(package() / ".versions")) {
      records += entry.path().filename().string().size() == 64 ? 1 : 0;
    }
  }
  EXPECT_EQ(records, c.listed_after);
  auto objects_are_the_kept_versions = [&] {
    std::set<std::string> contents;
    if (fs::exists(package() / ".versions" / "objects")) {
      for (const auto& entry : fs::recursive_directory_iterator(package() / ".versions" / "objects")) {
        if (entry.is_regular_file()) contents.insert(read_file(entry.path()));
      }
    }
    for (int i = 0; i < c.pushes; ++i) {
      const bool kept = i >= c.pushes - static_cast<int>(c.listed_after);
      if (contents.contains(std::to_string(i)) != kept) return false;
    }
    return true;
  };
  bool collected = objects_are_the_kept_versions();
  for (int attempt = 0; attempt < 50 && !collected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    collected = objects_are_the_kept_versions();
  }
  EXPECT_TRUE(collected);
  if (!pushed.empty() && c.listed_after < pushed.size()) {
    EXPECT_EQ(server_.get(version_path(pushed.front(), "pull")).status, 404u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Retention,
    ::testing::Values(RetentionCase{"default_keeps_ten", {}, 12, false, 10},
                      RetentionCase{"keep_two", {{"PELK_HISTORY", "{keep = 2}"}}, 4, false, 2},
                      RetentionCase{"keep_one_is_the_current", {{"PELK_HISTORY", "{keep = 1}"}}, 3, false, 1},
                      RetentionCase{"off", {{"PELK_HISTORY", "{keep = 0}"}}, 3, false, 0},
                      RetentionCase{"max_age", {{"PELK_HISTORY", "{max_age = \"1s\"}"}}, 2, true, 1}),
    [](const auto& info) { return info.param.name; });

std::string auth_with_tokens() {
  return fmt::format(R"({{tokens = [{{name = "writer", sha256 = "{}", packages = ["p"]}}, {{name = "viewer", sha256 = "{}"}}]}})",
                     sha256_hex(kWriter), sha256_hex(kViewer));
}

class VersionAccess : public VersionHistory {
 protected:
  VersionAccess() : VersionHistory({{"PELK_AUTH", auth_with_tokens()}}) {}
};

TEST_F(VersionAccess, RestoreNeedsTheTokenAPushNeedsAndRecordsItsName) {
  const std::map<std::string, std::string> writer{{"Authorization", "Bearer " + std::string(kWriter)}};
  ASSERT_EQ(push(archive_of(tree_with({{"a.txt", "one"}})), "p", writer).status, 200u);
  ASSERT_EQ(push(archive_of(tree_with({{"a.txt", "two"}})), "p", writer).status, 200u);
  const json::array listed = versions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("pusher").as_string(), "writer");
  const std::string older(listed[1].at("id").as_string());

  struct Case {
    std::map<std::string, std::string> headers;
    unsigned status;
  };
  for (const Case& c : std::vector<Case>{{{}, 401u},
                                         {{{"Authorization", "Bearer wrong"}}, 401u},
                                         {{{"Authorization", "Bearer " + std::string(kViewer)}}, 403u},
                                         {writer, 200u}}) {
    EXPECT_EQ(server_.request("POST", version_path(older, "restore"), "", c.headers).status, c.status);
  }
  EXPECT_EQ(version_ids().front(), older);
  // The package page names who pushed each version.
  EXPECT_THAT(server_.get("/packages/p").body, HasSubstr(" by <span dir=\"auto\">writer</span></li>"));
}

}  // namespace
}  // namespace pelk::test::version_history
