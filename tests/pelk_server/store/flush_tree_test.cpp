#include "store/flush_tree.h"

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace pelk::store {
namespace {

namespace fs = std::filesystem;

// A staged tree as an archive leaves it: nested directories, files, links (one dangling) and a
// FIFO, none of which may stop the flush.
void make_staged_tree(const fs::path& tree) {
  fs::create_directories(tree / "a/b/c");
  for (int index = 0; index < 100; ++index) {
    test::write_file(tree / "a/b" / ("file-" + std::to_string(index)), std::string(index * 10, 'x'));
  }
  test::write_file(tree / "Pelk.toml", "name = \"p\"\n");
  fs::create_symlink("Pelk.toml", tree / "link");
  fs::create_symlink("/nonexistent/target", tree / "a/dangling");
  fs::create_directory_symlink("a", tree / "a-link");
  ASSERT_EQ(::mkfifo((tree / "a/b/c/fifo").c_str(), 0644), 0);
}

using Flush = std::function<std::error_code(const std::string&)>;

TEST(FlushTreeTest, FlushesEveryKindOfStagedTreeAndNamesWhatIsNotOne) {
  const std::vector<std::pair<const char*, Flush>> flushes = {
      {"flush_tree", [](const std::string& tree) { return flush_tree(tree); }}, {"fsync_tree", fsync_tree}};
  for (const auto& [name, flush] : flushes) {
    SCOPED_TRACE(name);
    test::TempDir scratch;
    make_staged_tree(scratch.path() / "tree");
    fs::create_directory(scratch.path() / "empty");
    EXPECT_FALSE(flush((scratch.path() / "tree").string()));
    EXPECT_FALSE(flush((scratch.path() / "empty").string()));
    EXPECT_TRUE(fs::exists(scratch.path() / "tree/a/b/file-99"));  // nothing is changed by a flush

    EXPECT_EQ(flush((scratch.path() / "missing").string()), std::errc::no_such_file_or_directory);
    EXPECT_EQ(flush((scratch.path() / "tree/Pelk.toml").string()), std::errc::not_a_directory);
    EXPECT_TRUE(flush((scratch.path() / "tree/a-link").string()));  // a link is not followed
  }
}

}  // namespace
}  // namespace pelk::store
