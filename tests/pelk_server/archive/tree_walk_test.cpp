#include "archive/tree_walk.h"

#include "archive/archive_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using namespace test;
using Kind = WalkEntry::Kind;

constexpr WalkLimits kNoLimits{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};

struct Walked {
  std::vector<WalkEntry> entries;
  std::error_code error;
};

Walked walk(const fs::path& root, const WalkLimits& limits = kNoLimits) {
  Walked walked;
  walked.error = walk_tree(
      root.string(), limits,
      [&walked](const WalkEntry& entry) {
        walked.entries.push_back(entry);
        return std::error_code{};
      });
  return walked;
}

// A sparse file of `size` bytes: its size counts, its blocks cost nothing.
void make_sparse_file(const fs::path& path, std::uintmax_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

TEST(TreeWalk, TopFirstThenDepthFirstWithLinksFollowed) {
  TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("a/b/file", "12345");
  tmp.write("a/top", "x");
  tmp.write("c/other", "");
  ::mkfifo((root / "a" / "pipe").c_str(), 0600);
  fs::create_symlink("a/top", root / "file_link");
  fs::create_directory_symlink("c", root / "dir_link");
  fs::create_directory_symlink("..", root / "a" / "b" / "up");  // back to a: a cycle

  Walked walked = walk(root);
  ASSERT_FALSE(walked.error) << walked.error.message();
  std::map<std::string, const WalkEntry*> by_name;
  std::vector<std::string> order;
  for (const auto& entry : walked.entries) {
    by_name[entry.member_name] = &entry;
    order.push_back(entry.member_name);
  }
  ASSERT_EQ(order.size(), by_name.size()) << "an entry was reported twice";
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "./");
  EXPECT_EQ(by_name["./"]->path, root.string());
  EXPECT_EQ(by_name["./"]->kind, Kind::directory);

  // A directory comes before its contents, and a directory's subtree is not interrupted.
  for (std::size_t i = 1; i < order.size(); ++i) {
    auto slash = order[i].rfind('/');
    if (slash == std::string::npos) continue;
    std::string parent = order[i].substr(0, slash);
    auto parent_at = std::find(order.begin(), order.end(), parent) - order.begin();
    ASSERT_LT(static_cast<std::size_t>(parent_at), i) << order[i];
    for (auto j = static_cast<std::size_t>(parent_at) + 1; j < i; ++j) {
      EXPECT_EQ(order[j].rfind(parent + "/", 0), 0u) << order[j] << " interrupts " << parent;
    }
  }

  const std::map<std::string, Kind> expected_kinds = {
      {"./", Kind::directory},    {"a", Kind::directory},   {"a/b", Kind::directory},
      {"a/b/file", Kind::file},   {"a/top", Kind::file},    {"a/pipe", Kind::fifo},
      {"a/b/up", Kind::cycle_link}, {"c", Kind::directory}, {"c/other", Kind::file},
      {"file_link", Kind::file},  {"dir_link", Kind::directory}, {"dir_link/other", Kind::file},
  };
  std::map<std::string, Kind> kinds;
  for (const auto& [name, entry] : by_name) kinds[name] = entry->kind;
  EXPECT_EQ(kinds, expected_kinds);

  EXPECT_EQ(by_name["a/b/file"]->path, (root / "a/b/file").string());
  EXPECT_EQ(by_name["a/b/file"]->status.st_size, 5);
  EXPECT_TRUE(S_ISREG(by_name["file_link"]->status.st_mode));  // followed
  EXPECT_EQ(by_name["file_link"]->status.st_ino, by_name["a/top"]->status.st_ino);
  const WalkEntry& cycle = *by_name["a/b/up"];
  EXPECT_TRUE(S_ISLNK(cycle.status.st_mode));  // the link itself
  EXPECT_EQ(cycle.link_target, "..");
  for (const auto& [name, entry] : by_name) {
    if (name != "a/b/up") {
      EXPECT_TRUE(entry->link_target.empty()) << name;
    }
  }
}

TEST(TreeWalk, FailsOnWhatCannotBePacked) {
  struct Case {
    std::string name;
    void (*make)(const fs::path& root);
    std::error_code expected;
  };
  const std::vector<Case> cases = {
      {"dangling link", [](const fs::path& root) { fs::create_symlink("missing", root / "sub" / "dangling"); },
       std::error_code(ENOENT, std::system_category())},
      {"root is a file", [](const fs::path& root) { fs::remove_all(root); write_file(root, "x"); },
       std::error_code(ENOTDIR, std::system_category())},
      {"missing root", [](const fs::path& root) { fs::remove_all(root); },
       std::error_code(ENOENT, std::system_category())},
  };
  for (const auto& [name, make, expected] : cases) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root / "sub");
    make(root);
    EXPECT_EQ(walk(root).error, expected) << name;
  }
}

// Files count as often as they appear and at their full size, holes included; each entry counts
// one member. An entry past a limit fails the walk and is not visited.
TEST(TreeWalk, CountsEveryAppearanceAgainstTheLimits) {
  TempDir tmp;
  const fs::path root = tmp.path();
  constexpr std::uintmax_t kFileSize = 4 << 20;
  make_sparse_file(root / "data" / "original", kFileSize);
  for (int i = 0; i < 99; ++i) fs::create_hard_link(root / "data" / "original", root / "data" / std::to_string(i));
  fs::create_directory_symlink("data", root / "again");  // the 100 names once more
  constexpr std::uint64_t kFiles = 200;
  constexpr std::uint64_t kMembers = kFiles + 3;  // "./", data, again

  struct Case {
    WalkLimits limits;
    bool passes;
    ArchiveErrc error = ArchiveErrc::too_large;  // when it does not pass
  };
  const std::vector<Case> cases = {
      {{kMembers, kFiles * kFileSize}, true},
      {{kMembers - 1, kFiles * kFileSize}, false, ArchiveErrc::too_many_members},
      {{kMembers, kFiles * kFileSize - 1}, false, ArchiveErrc::too_large},
      {{1, 0}, false, ArchiveErrc::too_many_members},
  };
  for (const auto& [limits, passes, error] : cases) {
    Walked walked = walk(root, limits);
    std::uint64_t bytes = 0;
    for (const auto& entry : walked.entries) {
      if (entry.kind == Kind::file) bytes += static_cast<std::uint64_t>(entry.status.st_size);
    }
    EXPECT_LE(walked.entries.size(), limits.max_members);
    EXPECT_LE(bytes, limits.max_total_bytes);
    if (passes) {
      EXPECT_FALSE(walked.error) << walked.error.message();
      EXPECT_EQ(walked.entries.size(), kMembers);
      EXPECT_EQ(bytes, kFiles * kFileSize);
    } else {
      EXPECT_EQ(walked.error, make_error_code(error))
          << limits.max_members << " members, " << limits.max_total_bytes << " bytes";
    }
  }
}

// Links d{k}/a and d{k}/b to d{k-1} make 2^k paths to d0: the member limit ends the walk after
// that many visits, whatever the depth.
TEST(TreeWalk, ExplodingLinkTreeEndsAtTheMemberLimit) {
  TempDir tmp;
  const fs::path root = tmp.path();
  write_file(root / "d0" / "file", "x");
  constexpr int kLevels = 40;
  for (int k = 1; k <= kLevels; ++k) {
    fs::create_directories(root / ("d" + std::to_string(k)));
    for (const char* name : {"a", "b"}) {
      fs::create_directory_symlink("../d" + std::to_string(k - 1), root / ("d" + std::to_string(k)) / name);
    }
  }
  Walked walked = walk(root, {20'000, std::numeric_limits<std::uint64_t>::max()});
  EXPECT_EQ(walked.error, make_error_code(ArchiveErrc::too_many_members));
  EXPECT_EQ(walked.entries.size(), 20'000u);
}

// The visitor's error ends the walk; so does the stop flag, checked before each entry.
TEST(TreeWalk, VisitorErrorAndStopFlagEndTheWalk) {
  TempDir tmp;
  for (int i = 0; i < 20; ++i) tmp.write("dir/" + std::to_string(i), "x");
  const std::error_code visitor_error(EPIPE, std::system_category());
  for (bool by_flag : {false, true}) {
    std::atomic<bool> stop{false};
    int visits = 0;
    std::error_code error = walk_tree(
        tmp.path().string(), kNoLimits,
        [&](const WalkEntry&) -> std::error_code {
          if (++visits < 5) return {};
          if (by_flag) {
            stop = true;
            return {};
          }
          return visitor_error;
        },
        &stop);
    EXPECT_EQ(error, by_flag ? std::make_error_code(std::errc::operation_canceled) : visitor_error);
    EXPECT_EQ(visits, 5);
  }
}

}  // namespace
}  // namespace pelk
