// The store's locks are flocks on regular files opened for writing, never on directories: a
// directory lock does not leave the local kernel on a network or FUSE file system, and a
// byte-range lock underneath needs a file open for writing.
#include "store/lock_file.h"
#include "store/package_lock.h"
#include "store/package_sweep.h"
#include "store/private_names.h"
#include "store/snapshot_reader.h"
#include "store/tree_hold.h"
#include "support/store_fixture.h"
#include "support/tmpfs_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelk::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct HeldLock {
  std::string type;  // FLOCK, POSIX, OFDLCK
  dev_t device = 0;
  ino_t inode = 0;
};

// The locks /proc/locks lists for process `pid` (flock locks name the process that took them).
std::vector<HeldLock> locks_of(pid_t pid) {
  std::vector<HeldLock> found;
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, type, advisory, access, owner, where;
    fields >> number >> type;
    if (type == "->") fields >> type;  // a waiter
    fields >> advisory >> access >> owner >> where;
    if (owner != std::to_string(pid)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    found.push_back({type, makedev(major, minor), static_cast<ino_t>(inode)});
  }
  return found;
}

// The access mode of the descriptors of this process that name `file`, one per descriptor.
std::vector<int> access_modes_of(const struct stat& file) {
  std::vector<int> modes;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) != 0) continue;
    if (status.st_dev != file.st_dev || status.st_ino != file.st_ino) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key;
    while (info >> key) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        modes.push_back(std::stoi(octal, nullptr, 8) & O_ACCMODE);
        break;
      }
    }
  }
  return modes;
}

// The file below `root` with this device and inode, if any.
std::optional<fs::path> find_inode(const fs::path& root, dev_t device, ino_t inode) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode) {
      return entry.path();
    }
  }
  return std::nullopt;
}

void make_package_with_snapshot() {
  test::reset_test_data_dir();
  test::write_file(test::test_data_dir() / "repos/p/repo/Pelk.toml", "name = \"p\"\n");
}

std::string package_directory() { return (test::test_data_dir() / "repos/p").string(); }

ino_t inode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

// Each way the store locks, held while the case's object lives.
struct LockCase {
  const char* what;
  std::function<std::function<void()>()> take;  // returns what releases it
};

TEST(LockFilesTest, EveryLockIsAFlockOnARegularFileOpenForWriting) {
  const std::vector<LockCase> cases = {
      {"package lock, exclusive",
       [] {
         auto lock = std::make_shared<std::optional<PackageLock>>(
             PackageLock::acquire(package_directory(), PackageLock::Mode::exclusive, milliseconds(0)).value());
         return [lock] { lock->reset(); };
       }},
      {"package lock, shared",
       [] {
         auto lock = std::make_shared<std::optional<PackageLock>>(
             PackageLock::try_acquire(package_directory(), PackageLock::Mode::shared).value());
         return [lock] { lock->reset(); };
       }},
      {"reader of the snapshot",
       [] {
         auto snapshot = std::make_shared<std::optional<OpenSnapshot>>(OpenSnapshot::open("p").value());
         return [snapshot] { snapshot->reset(); };
       }},
      {"removal of a tree",
       [] {
         auto hold = std::make_shared<std::optional<TreeHold>>(
             TreeHold::try_exclusive(package_directory(), inode_of(package_directory() + "/repo")).value());
         return [hold] { hold->reset(); };
       }},
  };
  for (const auto& lock_case : cases) {
    SCOPED_TRACE(lock_case.what);
    make_package_with_snapshot();
    ASSERT_TRUE(locks_of(::getpid()).empty());
    auto release = lock_case.take();
    const auto held = locks_of(::getpid());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "FLOCK");
    auto file = find_inode(test::test_data_dir(), held[0].device, held[0].inode);
    ASSERT_TRUE(file.has_value()) << "the locked inode is not below the data directory";
    struct stat status {};
    ASSERT_EQ(::lstat(file->c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << *file << " is not a regular file";
    EXPECT_TRUE(file->filename().string().starts_with(".")) << *file << " is not a private name";
    EXPECT_EQ(access_modes_of(status), std::vector<int>{O_RDWR}) << *file;
    release();
    EXPECT_TRUE(locks_of(::getpid()).empty());
  }
}

// Another process holds the package and a reader's hold on the tree: neither is granted here until
// it is killed, and the file system releases them then.
TEST(LockFilesTest, AnotherProcessesLocksExcludeAndDieWithIt) {
  make_package_with_snapshot();
  const ino_t tree = inode_of(package_directory() + "/repo");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = PackageLock::acquire(package_directory(), PackageLock::Mode::exclusive, milliseconds(0));
    auto snapshot = OpenSnapshot::open("p");
    char answer = lock && snapshot ? 'y' : 'n';
    (void)::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');

  auto refused = PackageLock::try_acquire(package_directory(), PackageLock::Mode::shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::resource_unavailable_try_again);
  auto removal = TreeHold::try_exclusive(package_directory(), tree);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error(), std::errc::resource_unavailable_try_again);
  EXPECT_TRUE(OpenSnapshot::open("p").has_value());  // readers share the tree

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(PackageLock::try_acquire(package_directory(), PackageLock::Mode::exclusive).has_value());
  EXPECT_TRUE(TreeHold::try_exclusive(package_directory(), tree).has_value());
}

// The sweep removes the lock files of trees that are gone unless someone holds them; the lock file
// of a tree that is still there stays.
TEST(LockFilesTest, SweepRemovesLockFilesOfTreesThatAreGone) {
  make_package_with_snapshot();
  const std::string directory = package_directory();
  const std::string of_repo = tree_lock_path(directory, inode_of(directory + "/repo"));
  { auto reader = OpenSnapshot::open("p").value(); }
  ASSERT_TRUE(fs::is_regular_file(of_repo));
  // Inode numbers no directory of the package has: trees that were removed.
  const std::string orphan = tree_lock_path(directory, 0xfffffffffff0ull);
  const std::string held_orphan = tree_lock_path(directory, 0xfffffffffff1ull);
  test::write_file(orphan, "");
  auto held = TreeHold::try_exclusive(directory, 0xfffffffffff1ull);
  ASSERT_TRUE(held.has_value());

  sweep_package_directory(directory);
  EXPECT_TRUE(fs::exists(of_repo));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(held_orphan));
  held->unlink_and_release();
  EXPECT_FALSE(fs::exists(held_orphan));
}

// A read-only file system cannot take a new lock file; its readers still read, holding the lock
// file that is there for reading, or nothing (no one can remove a tree there either).
TEST(LockFilesTest, ReadersOfAReadOnlyFileSystemStillRead) {
  for (bool lock_file_there : {false, true}) {
    SCOPED_TRACE(lock_file_there ? "with a lock file" : "without a lock file");
    test::TempDir scratch;
    test::TmpfsMount mount(scratch.path() / "ro", 1 << 20);
    if (!mount.mounted()) GTEST_SKIP() << mount.failure();
    const fs::path package = mount.path() / "p";
    fs::create_directories(package / "repo");
    if (lock_file_there) test::write_file(tree_lock_path(package.string(), inode_of(package / "repo")), "");
    ASSERT_TRUE(mount.remount_read_only()) << mount.failure();
    int tree = ::open((package / "repo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tree, 0);
    {
      auto hold = TreeHold::shared(package.string(), tree);
      ASSERT_TRUE(hold.has_value()) << hold.error().message();
      EXPECT_EQ(locks_of(::getpid()).size(), lock_file_there ? 1u : 0u);
    }
    ::close(tree);
  }
}

}  // namespace
}  // namespace pelk::store
