// The real `pelk` against the real server: listing versions, pulling one (NAME@ID), comparing two
// and restoring one, and the refusals of ids that are malformed or not there.

#include "client/client_fixture.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;

class ClientVersions : public ClientTest {
 protected:
  // The ids `pelk versions NAME --json` lists, newest first.
  std::vector<std::string> listed_ids(const std::string& name) const {
    // `--json` makes the output one JSON array, so the loop below doesn't depend on the printed
    // layout.
    ClientResult listed = pelk({"--json", "versions", name});
    // EXPECT, because gtest's ASSERT macros can't stand in a function that returns a value.
    EXPECT_EQ(listed.exit_code, 0) << describe(listed);
    std::vector<std::string> ids;
    const boost::json::value document = boost::json::parse(listed.out);
    for (const auto& version : document.as_array()) {
      ids.emplace_back(version.at("id").as_string());
    }
    return ids;
  }
};

TEST_F(ClientVersions, ListPullCompareAndRestoreVersions) {
  create_package("app");
  const Tree first = {{"a.txt", file_entry("one")}, {"gone.txt", file_entry("old")}};
  source("app", first);
  ASSERT_EQ(pelk({"push", "app"}).exit_code, 0);
  // Clearing the folder drops gone.txt, so the second push has one changed, one removed and one
  // added file for the diff below.
  fs::remove_all(scratch_.path() / "app");
  source("app", {{"a.txt", file_entry("two!")}, {"new.txt", file_entry("fresh")}});
  ASSERT_EQ(pelk({"push", "app"}).exit_code, 0);
  const std::vector<std::string> ids = listed_ids("app");
  // ASSERT, because both elements are indexed next. The newest comes first, so the first push is
  // ids[1].
  ASSERT_EQ(ids.size(), 2u);
  const std::string& older = ids[1];
  const std::string& newer = ids[0];

  ClientResult listed = pelk({"versions", "app"});
  ASSERT_EQ(listed.exit_code, 0) << describe(listed);
  // The star stands before the newest version; the other line starts with two spaces instead.
  EXPECT_THAT(listed.out, HasSubstr("* " + newer));
  EXPECT_THAT(listed.out, HasSubstr("  " + older));

  ClientResult compared = pelk({"diff", "app", older, newer});
  ASSERT_EQ(compared.exit_code, 0) << describe(compared);
  // The lines are in path order with old and new sizes: "one" to "two!" is 3 -> 4 bytes, a removed
  // file ends at 0 and an added one starts at 0.
  EXPECT_EQ(compared.out, "~ a.txt (3 -> 4 bytes)\n- gone.txt (3 -> 0 bytes)\n+ new.txt (0 -> 5 bytes)\n");

  ClientResult pulled = pelk({"pull", "app@" + older, "old-copy"});
  ASSERT_EQ(pulled.exit_code, 0) << describe(pulled);
  Tree expected = first;
  // The pulled tree also holds a Pelk.toml naming the package, which `first` doesn't list.
  expected["Pelk.toml"] = file_entry("name = \"app\"\n");
  Tree actual = read_directory_tree(scratch_.path() / "old-copy");
  EXPECT_TRUE(same_tree(expected, actual)) << describe_difference(expected, actual);

  // A server that gives the bytes of another version under this version's name is caught.
  // (The cached archive of the older version is replaced by the newer one's.)
  ClientResult newer_pull = pelk({"pull", "app@" + newer, "--output", "newer.tar.gz"});
  ASSERT_EQ(newer_pull.exit_code, 0) << describe(newer_pull);
  const fs::path cached = server_.data_dir() / "repos/app" / (".pull-version-" + older + ".tar.gz");
  // Waits at most 50 times 100 ms, about 5 s, and stops as soon as the file is there.
  for (int attempt = 0; attempt < 50 && !fs::exists(cached); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // named just after its pull
  }
  ASSERT_TRUE(fs::exists(cached));
  // The target exists by now, so copy_file would fail without overwrite_existing.
  fs::copy_file(scratch_.path() / "newer.tar.gz", cached, fs::copy_options::overwrite_existing);
  ClientResult forged = pelk({"pull", "app@" + older, "forged-copy"});
  EXPECT_EQ(forged.exit_code, kRefused) << describe(forged);
  EXPECT_THAT(forged.err, HasSubstr("the pulled tree is not version " + older));

  ClientResult restored = pelk({"restore", "app", older});
  ASSERT_EQ(restored.exit_code, 0) << describe(restored);
  // Restoring moves the older version to the front and adds no third entry.
  EXPECT_EQ(listed_ids("app"), (std::vector<std::string>{older, newer}));
}

TEST_F(ClientVersions, MalformedOrMissingIdsAreRefused) {
  create_package("app");
  source("app", {{"a.txt", file_entry("one")}});
  ASSERT_EQ(pelk({"push", "app"}).exit_code, 0);
  // Well formed but unknown: 64 lowercase hex digits pass the check of the id's form, so the
  // refusals below can be kNotFound.
  const std::string missing(64, 'b');
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
  };
  // Form is judged before existence: `diff` with the missing id first and "1" second gives kUsage,
  // while two well-formed missing ids give kNotFound.
  for (const Case& c : std::vector<Case>{{{"restore", "app", "not-an-id"}, kUsage},
                                         {{"pull", "app@ABC", "x"}, kUsage},
                                         {{"diff", "app", missing, "1"}, kUsage},
                                         {{"restore", "app", missing}, kNotFound},
                                         {{"pull", "app@" + missing, "y"}, kNotFound},
                                         {{"diff", "app", missing, missing}, kNotFound},
                                         {{"versions", "nosuch"}, kNotFound}}) {
    ClientResult result = pelk(c.arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << ::testing::PrintToString(c.arguments) << "\n" << describe(result);
  }
}

}  // namespace
}  // namespace pelk::test
