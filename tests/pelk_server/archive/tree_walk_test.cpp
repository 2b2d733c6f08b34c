#include "archive/tree_walk.h"

#include "archive/archive_error.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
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

  // A file reached twice (a/top and the link to it, c/other and the same through the linked
  // directory) is a file where the listing shows it first, a hard link to that name after.
  auto first_of = [&order](const std::string& one, const std::string& other) {
    return std::find(order.begin(), order.end(), one) < std::find(order.begin(), order.end(), other) ? one : other;
  };
  const std::string top_first = first_of("a/top", "file_link");
  const std::string other_first = first_of("c/other", "dir_link/other");
  const std::string top_again = top_first == "a/top" ? "file_link" : "a/top";
  const std::string other_again = other_first == "c/other" ? "dir_link/other" : "c/other";
  const std::map<std::string, Kind> expected_kinds = {
      {"./", Kind::directory},    {"a", Kind::directory},   {"a/b", Kind::directory},
      {"a/b/file", Kind::file},   {top_first, Kind::file},  {"a/pipe", Kind::fifo},
      {"a/b/up", Kind::cycle_link}, {"c", Kind::directory}, {other_first, Kind::file},
      {top_again, Kind::hard_link}, {"dir_link", Kind::directory}, {other_again, Kind::hard_link},
  };
  std::map<std::string, Kind> kinds;
  for (const auto& [name, entry] : by_name) kinds[name] = entry->kind;
  EXPECT_EQ(kinds, expected_kinds);

  EXPECT_EQ(by_name["a/b/file"]->path, (root / "a/b/file").string());
  EXPECT_EQ(by_name["a/b/file"]->status.st_size, 5);
  EXPECT_TRUE(S_ISREG(by_name["file_link"]->status.st_mode));  // followed
  EXPECT_EQ(by_name["file_link"]->status.st_ino, by_name["a/top"]->status.st_ino);
  EXPECT_EQ(by_name[top_again]->link_target, top_first);
  EXPECT_EQ(by_name[other_again]->link_target, other_first);
  const WalkEntry& cycle = *by_name["a/b/up"];
  EXPECT_TRUE(S_ISLNK(cycle.status.st_mode));  // the link itself
  EXPECT_EQ(cycle.link_target, "..");
  for (const auto& [name, entry] : by_name) {
    if (name != "a/b/up" && entry->kind != Kind::hard_link) {
      EXPECT_TRUE(entry->link_target.empty()) << name;
    }
  }
}

// Every appearance of a file after its first is a hard link naming an earlier file member of the
// same file, whichever way the tree leads to it again and whatever order the listings give. With
// room to remember, each file is a file member once; with none to spare, files reached first
// through a link repeat (a larger archive, still right); with the bound at 0 nothing is a link.
TEST(TreeWalk, RepeatedFilesAreHardLinksToAnEarlierName) {
  TempDir tmp;
  write_file(tmp.path() / "outside" / "shared", "outside");
  struct Case {
    const char* name;
    void (*make)(const fs::path& root, const fs::path& outside);
  };
  const std::vector<Case> cases = {
      {"hard links",
       [](const fs::path& root, const fs::path&) {
         write_file(root / "data" / "original", "original");
         for (const char* name : {"data/second", "third", "deep/er/fourth"}) {
           fs::create_directories((root / name).parent_path());
           fs::create_hard_link(root / "data" / "original", root / name);
         }
       }},
      {"links to one file, before and after it",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "sub");
         for (int i = 0; i < 8; ++i) fs::create_symlink("target", root / ("a" + std::to_string(i)));
         fs::create_symlink("../target", root / "sub" / "up");
         write_file(root / "target", "target");
         for (int i = 0; i < 8; ++i) fs::create_symlink("target", root / ("z" + std::to_string(i)));
       }},
      {"linked directories",
       [](const fs::path& root, const fs::path&) {
         write_file(root / "d" / "x", "x");
         write_file(root / "d" / "inner" / "y", "y");
         fs::create_directory_symlink("d", root / "a_link");
         fs::create_directories(root / "z");
         fs::create_directory_symlink("../d", root / "z" / "again");
         fs::create_symlink("../d/inner/y", root / "z" / "y_link");
       }},
      {"a link to a file of several links",
       [](const fs::path& root, const fs::path&) {
         write_file(root / "h1", "h");
         fs::create_hard_link(root / "h1", root / "h2");
         fs::create_symlink("h2", root / "s");
       }},
      {"links to a file outside the tree",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root);
         fs::create_symlink(outside / "shared", root / "one");
         fs::create_symlink(outside / "shared", root / "two");
         fs::create_directory_symlink(outside, root / "dir");
       }},
  };
  int trees = 0;
  for (const auto& c : cases) {
    const fs::path root = tmp.path() / ("tree" + std::to_string(trees++));
    c.make(root, tmp.path() / "outside");
    for (std::uint64_t remembered : {kDefaultRememberedBytes, std::uint64_t{1}, std::uint64_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(remembered) + " bytes to remember");
      WalkLimits limits = kNoLimits;
      limits.max_remembered_bytes = remembered;
      Walked walked = walk(root, limits);
      ASSERT_FALSE(walked.error) << walked.error.message();
      std::map<std::pair<dev_t, ino_t>, int> file_members;
      std::map<std::string, std::pair<dev_t, ino_t>> files_so_far;
      std::size_t hard_links = 0;
      std::set<std::string> names_so_far;
      const fs::path real_root = fs::canonical(root);
      for (const auto& entry : walked.entries) {
        std::pair identity{entry.status.st_dev, entry.status.st_ino};
        names_so_far.insert(entry.member_name);
        if (entry.kind == Kind::file && entry.status.st_nlink == 1 && remembered != 0) {
          // Met after its real name, a file of one link is a repeat without any memory.
          const std::string real = fs::canonical(entry.path).lexically_relative(real_root).string();
          EXPECT_TRUE(real == entry.member_name || !names_so_far.contains(real)) << entry.member_name;
        }
        if (entry.kind == Kind::file) {
          ++file_members[identity];
          files_so_far.emplace(entry.member_name, identity);
        } else if (entry.kind == Kind::hard_link) {
          ++hard_links;
          auto target = files_so_far.find(entry.link_target);
          ASSERT_NE(target, files_so_far.end()) << entry.member_name << " -> " << entry.link_target;
          EXPECT_EQ(target->second, identity) << entry.member_name << " -> " << entry.link_target;
          EXPECT_EQ(entry.path, root.string() + "/" + entry.member_name);
        }
      }
      if (remembered == 0) {
        EXPECT_EQ(hard_links, 0u);
      }
      if (remembered == kDefaultRememberedBytes) {
        EXPECT_GT(hard_links, 0u);
        for (const auto& [identity, count] : file_members) {
          EXPECT_EQ(count, 1) << identity.second;
        }
      }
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

// The names kept to find repeats stay within their bound: with room for 20, of 1,000 files that
// each have a second name, the first 20 met are hard links at their second name and the other 980
// are stored twice.
TEST(TreeWalk, RememberedNamesStayWithinTheirBound) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "b");
  for (int i = 0; i < 1000; ++i) {
    const std::string name = std::to_string(1000 + i);
    write_file(root / "a" / name, name);
    fs::create_hard_link(root / "a" / name, root / "b" / name);
  }
  WalkLimits limits = kNoLimits;
  limits.max_remembered_bytes = 20 * (96 + std::string("a/1000").size());
  Walked walked = walk(root, limits);
  ASSERT_FALSE(walked.error) << walked.error.message();
  std::size_t files = 0, hard_links = 0;
  for (const auto& entry : walked.entries) {
    files += entry.kind == Kind::file;
    hard_links += entry.kind == Kind::hard_link;
  }
  EXPECT_EQ(hard_links, 20u);
  EXPECT_EQ(files, 2000u - 20u);
}

// Each entry counts one member, as often as it appears; a file's bytes (holes included) count
// where it is a file member: once, or at every appearance when nothing may be remembered. An
// entry past a limit fails the walk and is not visited.
TEST(TreeWalk, CountsEveryAppearanceAsAMemberAndEachFileOnce) {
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
      {{kMembers, kFileSize}, true},
      {{kMembers - 1, kFileSize}, false, ArchiveErrc::too_many_members},
      {{kMembers, kFileSize - 1}, false, ArchiveErrc::too_large},
      {{kMembers, kFiles * kFileSize, 0}, true},
      {{kMembers, kFiles * kFileSize - 1, 0}, false, ArchiveErrc::too_large},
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
      EXPECT_EQ(bytes, limits.max_remembered_bytes == 0 ? kFiles * kFileSize : kFileSize);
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
  // It ends at the listing that would pass the limit: within one listing (two names) of it.
  EXPECT_LE(walked.entries.size(), 20'000u);
  EXPECT_GE(walked.entries.size(), 19'998u);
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

// A walk with a link policy: each link is put to it (follow or keep with its text), files met
// again under another name are hard links to their first name, and the policy's error ends the walk.
TEST(TreeWalk, LinkPolicyDecidesEachLinkAndRepeatedFilesAreHardLinks) {
  TempDir tmp;
  const fs::path root = tmp.path();
  tmp.write("a/file", "data");
  tmp.write("d/inner", "x");
  fs::create_hard_link(root / "a/file", root / "b_second");
  fs::create_symlink("a/file", root / "kept");
  fs::create_directory_symlink("d", root / "followed");
  fs::create_symlink("nowhere", root / "refused");

  std::vector<std::string> asked;
  LinkPolicy policy = [&asked](const WalkEntry& link) -> std::expected<LinkDecision, std::error_code> {
    asked.push_back(link.member_name + " -> " + link.link_target);
    if (link.member_name == "refused") return std::unexpected(make_error_code(ArchiveErrc::unsafe_member));
    if (link.member_name == "followed") return LinkDecision{true, {}};
    return LinkDecision{false, "stored-" + link.link_target};
  };
  std::map<std::string, WalkEntry> seen;
  auto visit = [&seen](const WalkEntry& entry) {
    seen.emplace(entry.member_name, entry);
    return std::error_code{};
  };
  auto exclude_refused = [](std::string_view name, bool) { return name == "refused"; };
  ASSERT_FALSE(walk_tree(root.string(), kNoLimits, visit, nullptr, exclude_refused, policy));

  std::sort(asked.begin(), asked.end());  // listing order is the file system's
  EXPECT_EQ(asked, (std::vector<std::string>{"followed -> d", "kept -> a/file"}));
  ASSERT_TRUE(seen.contains("kept"));
  EXPECT_EQ(seen.at("kept").kind, Kind::symlink);
  EXPECT_EQ(seen.at("kept").link_target, "stored-a/file");
  EXPECT_TRUE(S_ISLNK(seen.at("kept").status.st_mode));
  ASSERT_TRUE(seen.contains("followed/inner"));
  EXPECT_EQ(seen.at("followed").kind, Kind::directory);
  ASSERT_TRUE(seen.contains("a/file") && seen.contains("b_second"));
  // Whichever name the listing gives first is the file, the other a hard link to it.
  const WalkEntry& one = seen.at("a/file");
  const WalkEntry& other = seen.at("b_second");
  const WalkEntry& link = one.kind == Kind::hard_link ? one : other;
  const WalkEntry& file = one.kind == Kind::hard_link ? other : one;
  EXPECT_EQ(file.kind, Kind::file);
  EXPECT_EQ(link.kind, Kind::hard_link);
  EXPECT_EQ(link.link_target, file.member_name);

  EXPECT_EQ(walk_tree(root.string(), kNoLimits, visit, nullptr, {}, policy), make_error_code(ArchiveErrc::unsafe_member));
  // Without a policy, links are followed: the dangling one fails the walk.
  Walked plain = walk(root);
  EXPECT_TRUE(plain.error);  // the dangling link
}

}  // namespace
}  // namespace pelk
