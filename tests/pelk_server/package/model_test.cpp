/*
 * Tests how a stored package is read from disk, from path building and name checks through
 * metadata parsing to the JSON handed to templates. The path and parser cases work on plain
 * values, while the StoreTest cases lay out a small package tree, run load_package on it and
 * compare the result or the exact captured log text. They share one data directory on disk, so a
 * case relies on that directory being reset before it builds its own state. A failed load is only
 * checked for being internal, so the log line is what tells one cause from another.
 */
#include "package/model.h"

#include "support/store_fixture.h"

#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates missing parent directories first, so a test can name a nested file directly. Binary mode
// and the explicit size keep NUL and non-UTF-8 bytes exactly as given, and an earlier file at the
// path is replaced.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The length of this text is also the expected size of Pelk.toml in the listing test, so both
// change together.
constexpr std::string_view kConfig = "name = \"Alpha\"\n[[binaries]]\nname = \"a\"\npath = \"bin/a\"\n";
// Leaves the build date out, which lets the complete load show that an absent optional key becomes
// std::nullopt.
constexpr std::string_view kMeta = "id = \"a-1\"\nlatest_build_status = \"ok\"\n";

class StoreTest : public ::testing::Test {
 protected:
  // Runs once per test, not per table row; a test that loops over several disk states has to reset
  // again itself.
  void SetUp() override { test::reset_test_data_dir(); }

  // Spells out the layout without calling package_dir(), so an error in that function is not
  // mirrored in the prepared tree.
  fs::path package(std::string_view name) const { return test::test_data_dir() / "repos" / name; }
  // A package in the complete state: snapshot with Pelk.toml, and Package.toml.
  fs::path make_complete(std::string_view name, std::string_view config = kConfig,
                         std::string_view meta = kMeta) const {
    // Writing this file also creates the package and snapshot directories. The returned snapshot
    // path therefore exists, and callers can add entries to it at once.
    write_file(package(name) / "repo" / "Pelk.toml", config);
    write_file(package(name) / "Package.toml", meta);
    return package(name) / "repo";
  }
};

TEST(PathTest, JoinPathAddsOneSeparatorWhereNeeded) {
  struct Case {
    std::string_view base, component, joined;
  };
  // Only the end of the base decides: "data/" gets no second separator, and "a//" is not
  // collapsed. An empty base must not produce "/repos", which would turn a relative path into an
  // absolute one.
  const Case cases[] = {
      {"", "repos", "repos"},           {"./data", "repos", "./data/repos"}, {"data/", "x", "data/x"},
      {"/", "x", "/x"},                 {"a//", "b", "a//b"},                {"a", "b c", "a/b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.base, c.component), c.joined) << c.base;
}

TEST(PathTest, PackageNameRule) {
  // Blanks, a backslash, a leading dash and three dots all pass, because the rule only excludes
  // what cannot be a single directory entry.
  for (std::string_view good : {"alpha", "   ", "...", ".hidden", "a.b", "caf\xC3\xA9", "a\\b", "-x"}) {
    EXPECT_TRUE(is_valid_package_name(good)) << good;
  }
  // The last name needs its explicit length of 3. Built from the literal alone, the view would end
  // at the NUL and hold just "a", a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_package_name(bad)) << bad;
  }
}

TEST(PathTest, FileExtension) {
  struct Case {
    std::string_view name, extension;
  };
  // The extension is what follows the last dot, unless that dot is the first character. So
  // ".gitignore" has none, ".config.toml" gives "toml", and "..x" gives "x" because its last dot
  // is at index 1.
  const Case cases[] = {
      {"archive.tar.gz", "gz"}, {".gitignore", ""}, {".config.toml", "toml"}, {"Makefile", ""},
      {"notes.", ""},           {"..", ""},         {"..x", "x"},             {"a.b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
}

TEST(PathTest, StorePathsHangBelowTheDataDirectoryFromTheEnvironment) {
  // Only this expectation ties the root to the test directory; the four below are relative to
  // data_dir() and would hold for another root as well.
  EXPECT_EQ(data_dir(), test::test_data_dir().string());
  EXPECT_EQ(repos_dir(), data_dir() + "/repos");
  EXPECT_EQ(package_dir("p"), data_dir() + "/repos/p");
  EXPECT_EQ(snapshot_dir("p"), data_dir() + "/repos/p/repo");
  EXPECT_EQ(upload_path("p"), data_dir() + "/repos/p/upload.tar.gz");
}

TEST(PathTest, OsErrorText) {
  // The number in the text is the errno value itself, and the load tests below expect the same
  // wording inside their log lines.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(PackageMetaTest, ParsesStringsAndRejectsOtherTypes) {
  auto only_id = parse_package_meta("id = \"x\"\n");
  ASSERT_TRUE(only_id.has_value());
  // Absent optional keys must appear as null instead of being dropped, and comparing the
  // serialized text also fixes the order of the keys.
  EXPECT_EQ(boost::json::serialize(to_json(*only_id)),
            R"({"id":"x","latest_build_date":null,"latest_build_status":null,"latest_build_id":null})");

  // The keys come in a different order from the output, and the unknown array and table are
  // ignored. Only the known keys have their types checked.
  auto full = parse_package_meta(
      "latest_build_id = \"77\"\nextra = [1, {a = true}]\nid = \"caf\xC3\xA9\"\n"
      "latest_build_date = \"2024-01-02\"\nlatest_build_status = \"failed \\\"hard\\\"\"\n[more]\nx = 1\n");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(boost::json::serialize(to_json(*full)),
            "{\"id\":\"caf\xC3\xA9\",\"latest_build_date\":\"2024-01-02\","
            "\"latest_build_status\":\"failed \\\"hard\\\"\",\"latest_build_id\":\"77\"}");

  struct Case {
    std::string_view text, error_part;
  };
  // A bare TOML date is refused although the key holds a date, since the field accepts strings
  // only. A duplicate key already fails as a TOML error.
  const Case rejected[] = {
      {"", "missing field `id`"},
      {"latest_build_id = \"1\"\n", "missing field `id`"},
      {"id = \"x\"\nlatest_build_id = 5\n", "invalid type: integer `5`, expected a string for key `latest_build_id`"},
      {"id = \"x\"\nlatest_build_date = 2024-01-02\n", "invalid type: date `2024-01-02`"},
      {"id = \"x\"\nid = \"y\"\n", "cannot redefine existing string 'id'"},
  };
  for (const auto& c : rejected) {
    auto meta = parse_package_meta(c.text);
    // Must stop the test here, because error() may only be read when no value is held.
    ASSERT_FALSE(meta.has_value()) << c.text;
    EXPECT_THAT(meta.error(), HasSubstr(c.error_part)) << c.text;
  }
}

// Each broken state fails with one warning on the model target, carrying the cause.
TEST_F(StoreTest, LoadFailuresLogOneWarningWithTheCause) {
  struct Case {
    const char* label;
    // Called inside the loop after the reset, so no row sees files left by another.
    std::function<void()> prepare;
    std::string line;  // the whole expected log output
  };
  const std::string missing = "No such file or directory (os error 2)";
  // Each line reads level, target, message. An unreadable Package.toml gives the same "unable to
  // read config" text as an unreadable Pelk.toml; only parse errors name the config or the meta
  // file. Positions count from 1: in "latest_build_id = 3" the key takes 15 characters and " = "
  // three more, so the value is at column 19. The dangling link reports a missing file because its
  // target is looked up, not the link itself.
  const Case cases[] = {
      {"no package directory", [] {}, "warning|pelk_server::model|unable to read config for repo, " + missing + "\n"},
      {"created, never pushed", [&] { fs::create_directories(package("p")); },
       "warning|pelk_server::model|unable to read config for repo, " + missing + "\n"},
      {"pushed, no Package.toml", [&] { write_file(package("p") / "repo" / "Pelk.toml", kConfig); },
       "warning|pelk_server::model|unable to read config for repo, " + missing + "\n"},
      {"Pelk.toml not UTF-8", [&] { make_complete("p", "name = \"\xFF\"\n"); },
       "warning|pelk_server::model|unable to read config for repo, stream did not contain valid UTF-8\n"},
      {"snapshot is a regular file", [&] { write_file(package("p") / "repo", "x"); },
       "warning|pelk_server::model|unable to read config for repo, Not a directory (os error 20)\n"},
      {"Pelk.toml is a directory", [&] { fs::create_directories(package("p") / "repo" / "Pelk.toml"); },
       "warning|pelk_server::model|unable to read config for repo, Is a directory (os error 21)\n"},
      {"Pelk.toml without name", [&] { make_complete("p", "description = \"d\"\n"); },
       "warning|pelk_server::model|Invalid config file for repo! missing field `name`\n"},
      {"Pelk.toml syntax error",
       [&] { make_complete("p", "name = \"a\"\nx = \n"); },
       "warning|pelk_server::model|Invalid config file for repo! Error while parsing key-value pair: "
       "expected value, saw '\\n' at line 2, column 5\n"},
      {"Package.toml without id", [&] { make_complete("p", kConfig, "latest_build_id = \"1\"\n"); },
       "warning|pelk_server::model|Invalid meta file for repo! missing field `id`\n"},
      {"Package.toml with integer build id", [&] { make_complete("p", kConfig, "id = \"x\"\nlatest_build_id = 3\n"); },
       "warning|pelk_server::model|Invalid meta file for repo! invalid type: integer `3`, expected a string "
       "for key `latest_build_id` at line 2, column 19\n"},
      {"Package.toml not UTF-8", [&] { make_complete("p", kConfig, "id = \"\xC0\xAF\"\n"); },
       "warning|pelk_server::model|unable to read config for repo, stream did not contain valid UTF-8\n"},
      {"dangling symbolic link in the snapshot",
       [&] { fs::create_symlink("nowhere", make_complete("p") / "link"); },
       "warning|pelk_server::model|unable to read file metadata for repo, " + missing + "\n"},
  };
  // A load that keeps no entries fails in the same way.
  for (SnapshotEntries entries : {SnapshotEntries::listed, SnapshotEntries::checked}) {
    for (const auto& c : cases) {
      // Every row runs once for each entries mode, so SetUp alone would leave the trees of earlier
      // rows in place.
      test::reset_test_data_dir();
      c.prepare();
      // Starts after the preparation, so the text compared below holds only what the load logs.
      // Comparing it whole also catches a second warning.
      test::LogCapture log;
      auto loaded = load_package("p", entries);
      ASSERT_FALSE(loaded.has_value()) << c.label;
      EXPECT_TRUE(loaded.error().is_internal()) << c.label;
      EXPECT_EQ(log.text(), c.line) << c.label;
    }
  }
}

TEST_F(StoreTest, UnlistableSnapshotFailsAtTheListing) {
  // Root bypasses permission bits, so the listing would succeed and the expected failure would not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  fs::path snapshot = make_complete("p");
  ::chmod(snapshot.c_str(), 0300);  // files can be opened, the directory cannot be listed
  test::LogCapture log;
  // With write and search permission only, Pelk.toml still opens by its known name, but reading
  // the directory fails with error 13. EXPECT is needed here: a failing ASSERT would return before
  // the permissions are restored.
  EXPECT_FALSE(load_package("p").has_value());
  EXPECT_EQ(log.text(), "warning|pelk_server::model|unable to read files for repo, Permission denied (os error 13)\n");
  ::chmod(snapshot.c_str(), 0755);  // so that the next test can clear the data directory
}

TEST_F(StoreTest, InvalidNamesFailSilentlyWithoutTouchingTheDisk) {
  // A real package makes the bad names meaningful: "p/repo" would reach its snapshot, and "p\0"
  // cut at the NUL would load "p" itself.
  make_complete("p");
  test::LogCapture log;
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("p/repo"), std::string_view("p\0", 2)}) {
    auto loaded = load_package(name);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_TRUE(loaded.error().is_internal());
  }
  // The empty log separates a refused name from a missing package, which logs a warning.
  EXPECT_EQ(log.text(), "");
}

TEST_F(StoreTest, CompletePackageLoadsFilesWithLinksFollowed) {
  fs::path snapshot = make_complete("p");
  write_file(snapshot / "archive.tar.gz", "12345");
  fs::create_directories(snapshot / "docs");
  // Lies one level down and must not show up, as the listing covers direct children of the
  // snapshot only.
  write_file(snapshot / "docs" / "inner.md", "not listed");
  fs::create_symlink("archive.tar.gz", snapshot / "link");
  fs::create_directory_symlink("docs", snapshot / "docs-link");
  write_file(snapshot / ".gitignore", "x");

  test::LogCapture log;
  auto loaded = load_package("p");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(loaded->config.name, "Alpha");
  EXPECT_EQ(loaded->meta.id, "a-1");
  EXPECT_EQ(loaded->meta.latest_build_status, "ok");
  EXPECT_EQ(loaded->meta.latest_build_date, std::nullopt);

  // The size of a directory depends on the file system, so the expected value is asked from the
  // system instead of being written down.
  struct stat docs {};
  ASSERT_EQ(::stat((snapshot / "docs").c_str(), &docs), 0);
  std::map<std::string, FileEntry> by_name;
  for (const FileEntry& file : loaded->files) by_name[file.name] = file;
  // Six distinct names together with six entries in the vector rule out duplicates, which the map
  // alone would hide.
  ASSERT_EQ(by_name.size(), 6u);
  EXPECT_EQ(loaded->files.size(), 6u);
  const std::string base = data_dir() + "/repos/p/repo/";
  struct Expected {
    std::string name;
    bool is_dir;
    std::uint64_t size;
    std::string extension;
  };
  // Links take type and size from their target but name and extension from themselves: "link" is 5
  // bytes long like "12345", yet has no "gz" extension.
  const Expected expected[] = {
      {"Pelk.toml", false, kConfig.size(), "toml"},
      {"archive.tar.gz", false, 5, "gz"},
      {"docs", true, static_cast<std::uint64_t>(docs.st_size), ""},
      {"link", false, 5, ""},
      {"docs-link", true, static_cast<std::uint64_t>(docs.st_size), ""},
      {".gitignore", false, 1, ""},
  };
  for (const auto& e : expected) {
    // Has to precede the operator[] below, which would insert an empty entry for a missing name.
    ASSERT_TRUE(by_name.contains(e.name)) << e.name;
    const FileEntry& file = by_name[e.name];
    EXPECT_EQ(file.path, base + e.name);
    EXPECT_EQ(file.is_dir, e.is_dir) << e.name;
    EXPECT_EQ(file.size, e.size) << e.name;
    EXPECT_EQ(file.extension, e.extension) << e.name;
  }
}

TEST_F(StoreTest, CheckedLoadReadsBothFilesAndKeepsNoEntries) {
  fs::path snapshot = make_complete("p");
  fs::create_directories(snapshot / "docs");
  fs::create_symlink("Pelk.toml", snapshot / "link");
  // The result holds no entries although the snapshot has three. They are still examined in this
  // mode: the dangling link in the failure table makes it fail too.
  auto loaded = load_package("p", SnapshotEntries::checked);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.name, "Alpha");
  EXPECT_EQ(loaded->meta.id, "a-1");
  EXPECT_TRUE(loaded->files.empty());
}

TEST_F(StoreTest, ListingKeepsTheSystemOrder) {
  fs::path snapshot = make_complete("p");
  for (std::string name : {"m", "b", "z", "a", "k", "c", "y", "d", "x1", "e0"}) write_file(snapshot / name, name);
  auto loaded = load_package("p");
  ASSERT_TRUE(loaded.has_value());
  std::vector<std::string> listed;
  // The order belongs to the file system, so the reference is a second read of the unchanged
  // directory, not a fixed list.
  for (const auto& entry : fs::directory_iterator(snapshot)) listed.push_back(entry.path().filename().string());
  std::vector<std::string> loaded_names;
  for (const FileEntry& file : loaded->files) loaded_names.push_back(file.name);
  EXPECT_EQ(loaded_names, listed);
}

TEST_F(StoreTest, NonUtf8FileNamesAreShownWithReplacementCharacters) {
  fs::path snapshot = make_complete("p");
  // The bytes FF and FE can occur nowhere in UTF-8. Each one becomes its own U+FFFD, encoded as EF
  // BF BD, in name, path and extension alike.
  write_file(snapshot / "bad\xFF.t\xFExt", "abc");
  auto loaded = load_package("p");
  ASSERT_TRUE(loaded.has_value());
  const FileEntry* bad = nullptr;
  for (const FileEntry& file : loaded->files) {
    // The snapshot holds just two entries, so the one that is not Pelk.toml is the file under
    // test, found without relying on its converted name.
    if (file.name != "Pelk.toml") bad = &file;
  }
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->name, "bad\xEF\xBF\xBD.t\xEF\xBF\xBDxt");
  EXPECT_EQ(bad->path, data_dir() + "/repos/p/repo/bad\xEF\xBF\xBD.t\xEF\xBF\xBDxt");
  EXPECT_EQ(bad->extension, "t\xEF\xBF\xBDxt");
  // Three bytes, "abc": the size comes from the real file even though the shown path no longer
  // spells its name.
  EXPECT_EQ(bad->size, 3u);
}

TEST_F(StoreTest, TemplateContextOfAPackage) {
  fs::path snapshot = make_complete("p", "name = \"Alpha\"\ndescription = \"<b>\"\n", "id = \"i\"\n");
  write_file(snapshot / "notes.txt", "hello");
  auto loaded = load_package("p");
  ASSERT_TRUE(loaded.has_value());
  // Keep the test independent of the listing order.
  std::erase_if(loaded->files, [](const FileEntry& file) { return file.name == "Pelk.toml"; });
  // The markup in the description stays as it is, so building the context does no HTML escaping.
  // The data directory is pasted in raw, which matches only while its path needs no JSON escapes.
  EXPECT_EQ(boost::json::serialize(to_context(*loaded)),
            R"({"config":{"name":"Alpha","description":"<b>","remote_url":null,"binaries":[]},)"
            R"("meta":{"id":"i","latest_build_date":null,"latest_build_status":null,"latest_build_id":null},)"
            R"("files":[{"name":"notes.txt","path":")" +
                data_dir() + R"(/repos/p/repo/notes.txt","is_dir":false,"size":5,"extension":"txt"}]})");
  // The text "5" looks the same for signed and unsigned numbers, so the stored kind needs a check
  // of its own.
  EXPECT_TRUE(to_context(*loaded).at("files").at(0).at("size").is_uint64());
}

}  // namespace
}  // namespace pelk
