/*
 * Checks that a DirectoryChain opens, creates and resolves directories below a top directory
 * without being led out of it by links or "..". The fixture makes the top and the descriptor a
 * chain starts from, and expect_opens() compares what the chain returns with what the file system
 * shows at the same path. Within a test one chain serves many paths in a row, so what it remembers
 * from earlier calls is put to the test along with the answer itself.
 */
#include "archive/directory_chain.h"

#include "archive/archive_error.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;

class DirectoryChainTest : public ::testing::Test {
 protected:
  // The top is a folder inside the temporary one, which leaves room beside it for things that must
  // stay untouched. O_PATH gives a descriptor that marks a place in the tree and cannot be read
  // from; fstat() still works on such descriptors.
  void SetUp() override {
    fs::create_directory(root());
    root_fd_ = FileDescriptor(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd_.valid());
  }
  fs::path root() const { return tmp_.path() / "root"; }

  // Opens `path` through the chain and checks that the descriptor is the directory at that path.
  void expect_opens(DirectoryChain& chain, const std::string& path) {
    auto fd = chain.open_directory(path);
    ASSERT_TRUE(fd.has_value()) << path << ": " << fd.error().message();
    struct stat through_chain {};
    struct stat by_path {};
    ASSERT_EQ(::fstat(*fd, &through_chain), 0);
    // lstat() does not follow a link in the last place, so the S_ISDIR check below would fail for
    // one. Give this helper paths that end in a real directory.
    ASSERT_EQ(::lstat((root() / path).c_str(), &by_path), 0) << path;
    EXPECT_TRUE(S_ISDIR(by_path.st_mode)) << path;
    EXPECT_EQ(through_chain.st_ino, by_path.st_ino) << path;
    // The chain reports the resolved path, so this holds just for paths without links or dots.
    // Tests that go through links call open_directory() directly.
    EXPECT_EQ(chain.path(), path);
  }

  test::TempDir tmp_;
  FileDescriptor root_fd_;
};

// Whatever the order of the members, each gets its own directory: siblings, cousins, ancestors,
// the top, and deep paths that alternate with nothing or nearly everything in common.
TEST_F(DirectoryChainTest, EveryOrderOfParentsGivesTheRightDirectory) {
  // Two paths of 300 one-letter components, 599 bytes each. They have nothing in common, while the
  // variants ending in "/m" and "/n" share all 300 components and differ in the last.
  std::string deep_left, deep_right;
  for (int i = 0; i < 300; ++i) {
    deep_left += (i == 0 ? "" : "/") + std::string("l");
    deep_right += (i == 0 ? "" : "/") + std::string("r");
  }
  // The first visit to a path has to create it and later visits have to find the same directory
  // again. The empty string stands for the top itself.
  const std::vector<std::string> order = {
      "a/b/c", "a/b/c", "a/b/d", "a/b/c", "a/b/d", "a/e", "a/b/c/f/g", "a/b", "a", "", "a/b/c",
      "x/y", "a/b/d", "x", "x/y/z", deep_left, deep_right, deep_left, deep_right,
      deep_left + "/m", deep_left + "/n", deep_left + "/m", "", deep_right + "/m", deep_left + "/n",
  };
  DirectoryChain chain(root_fd_.get());
  for (const auto& path : order) {
    SCOPED_TRACE(path.substr(0, 40));
    expect_opens(chain, path);
  }
}

TEST_F(DirectoryChainTest, MakesMissingDirectoriesWithTheUmask) {
  DirectoryChain chain(root_fd_.get());
  expect_opens(chain, "new/nested");
  // The umask can be read just by setting it, so it is put back at once. With a umask of 022 the
  // expected mode is 0777 & ~022 = 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(root() / "new").permissions(), fs::perms(0777 & ~mask));
  EXPECT_EQ(fs::status(root() / "new" / "nested").permissions(), fs::perms(0777 & ~mask));
}

// Links on the way are followed inside the top; a way out of it is refused before anything is made.
TEST_F(DirectoryChainTest, FollowsLinksButNeverOutOfTheTop) {
  fs::create_directories(root() / "real" / "sub");
  fs::create_directory(tmp_.path() / "outside");
  fs::create_symlink("real", root() / "alias");
  fs::create_symlink(tmp_.path() / "outside", root() / "out");
  // "real/up" leads to the top itself, which is still inside. "real/up_twice" climbs one level
  // more, and "escape" goes down one and up two, so both end at the parent of the top.
  fs::create_symlink("..", root() / "real" / "up");
  fs::create_symlink("../..", root() / "real" / "up_twice");
  fs::create_symlink("real/../..", root() / "escape");
  fs::create_symlink("loop", root() / "loop");
  test::write_file(root() / "file", "x");

  DirectoryChain chain(root_fd_.get());
  expect_opens(chain, "real/sub");
  auto through_alias = chain.open_directory("alias/new");
  ASSERT_TRUE(through_alias.has_value()) << through_alias.error().message();
  // The path reported is the one behind the link: "alias" is "real", so "new" is made there.
  // Likewise "real/up/top" goes back to the top and becomes "top".
  EXPECT_EQ(chain.path(), "real/new");
  EXPECT_TRUE(fs::is_directory(root() / "real" / "new"));
  auto up_and_back = chain.open_directory("real/up/top");
  ASSERT_TRUE(up_and_back.has_value()) << up_and_back.error().message();
  EXPECT_EQ(chain.path(), "top");

  struct Case {
    std::string path;
    std::error_code error;
  };
  const std::error_code unsafe = make_error_code(ArchiveErrc::unsafe_member);
  const std::vector<Case> cases = {
      {"out/x/y", unsafe},
      {"escape/x", unsafe},
      {"real/up_twice/x", unsafe},
      {"loop/x", std::error_code(ELOOP, std::system_category())},
      {"file", std::error_code(ENOTDIR, std::system_category())},
      {"file/x", std::error_code(ENOTDIR, std::system_category())},
  };
  for (const auto& [path, error] : cases) {
    // Opening it again on each round also shows that the chain still works after the previous case
    // was refused.
    expect_opens(chain, "real/sub");  // a chain that shares a prefix with some of the cases
    auto fd = chain.open_directory(path);
    ASSERT_FALSE(fd.has_value()) << path;
    EXPECT_EQ(fd.error(), error) << path;
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "outside"));
  // "escape/x" and "real/up_twice/x" would both have made this directory.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
}

// Resolving against a real tree: links inside are followed, never out of the top; what does not
// exist is kept as text.
TEST_F(DirectoryChainTest, ResolvesThroughLinksButNeverOutOfTheTop) {
  // The local variable hides the member function of the same name, hence the explicit this.
  const fs::path root = this->root();
  fs::create_directories(root / "real");
  test::write_file(root / "real" / "file", "x");
  fs::create_symlink("real", root / "alias");
  fs::create_symlink("chain2", root / "chain1");
  fs::create_symlink("alias", root / "chain2");
  fs::create_symlink("..", root / "up");
  fs::create_symlink("/etc", root / "absolute");
  fs::create_symlink("real/../..", root / "escape");
  fs::create_symlink("missing", root / "dangling");
  fs::create_symlink("loop", root / "loop");

  struct Case {
    std::string relative;
    bool follow_last;
    // Holds the resolved path on success or the error on failure; get_if() below picks the branch
    // by which one is present.
    std::variant<std::string, std::error_code> expected;
  };
  const std::error_code unsafe = make_error_code(ArchiveErrc::unsafe_member);
  // "chain1/x" takes three links, to chain2, alias and real, and gives "real/x".
  // "dangling/../alias" becomes "missing/../alias", where the missing part cancels against "..",
  // and the last link then gives "real". With follow_last false a final link stays as written,
  // which is why "absolute" passes alone but fails with "/x" after it.
  const std::vector<Case> cases = {
      {"real/x", false, "real/x"},
      {"alias/x", false, "real/x"},
      {"alias", false, "alias"},
      {"alias", true, "real"},
      {"chain1/x", false, "real/x"},
      {"real/../alias/y", false, "real/y"},
      {"a/./b//c", false, "a/b/c"},
      {"missing/../real/./x", true, "real/x"},
      {"dangling/../alias", true, "real"},
      {"missing/a/b", true, "missing/a/b"},
      {"dangling/x", false, "missing/x"},
      {"real/file/x", true, "real/file/x"},  // below a file: left for the open to refuse
      {"absolute", false, "absolute"},       // the link itself, not followed
      {"..", false, unsafe},
      {"../x", false, unsafe},
      {"real/../../x", false, unsafe},
      {"up/x", false, unsafe},
      {"absolute", true, unsafe},
      {"absolute/x", false, unsafe},
      {"escape/x", false, unsafe},
      {"loop/x", false, std::error_code(ELOOP, std::system_category())},
  };
  DirectoryChain chain(root_fd_.get());
  for (const auto& [relative, follow_last, expected] : cases) {
    auto resolved = chain.resolve(relative, follow_last);
    if (const auto* path = std::get_if<std::string>(&expected)) {
      ASSERT_TRUE(resolved.has_value()) << relative << ": " << resolved.error().message();
      EXPECT_EQ(*resolved, *path) << relative;
    } else {
      ASSERT_FALSE(resolved.has_value()) << relative << " gave " << *resolved;
      EXPECT_EQ(resolved.error(), std::get<std::error_code>(expected)) << relative;
    }
  }
}

// After forget() nothing known before is trusted: a directory swapped for a link out is refused.
TEST_F(DirectoryChainTest, ForgetDropsWhatWasKnown) {
  DirectoryChain chain(root_fd_.get());
  expect_opens(chain, "a/b/c");
  fs::create_directory(tmp_.path() / "outside");
  // The chain has just been through "a/b", so it has had the chance to remember the old directory.
  // The same name now leads outside, and no "c" may be made there.
  fs::remove_all(root() / "a" / "b");
  fs::create_directory_symlink(tmp_.path() / "outside", root() / "a" / "b");
  chain.forget();
  auto fd = chain.open_directory("a/b/c");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error(), make_error_code(ArchiveErrc::unsafe_member));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "outside"));
}

}  // namespace
}  // namespace pelk
