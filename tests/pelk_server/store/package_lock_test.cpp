#include "store/package_lock.h"

#include "store/private_names.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace pelk::store {
namespace {

using std::chrono::milliseconds;

// A lock held through another open file description of the package's lock file, as another
// process would hold it.
class ForeignLock {
 public:
  ForeignLock(const std::string& directory, int operation)
      : fd_(::open((directory + "/" + std::string(kPackageLockName)).c_str(), O_RDWR | O_CREAT, 0666)) {
    EXPECT_EQ(::flock(fd_, operation), 0);
  }
  ~ForeignLock() { ::close(fd_); }

 private:
  int fd_;
};

TEST(PackageLockTest, WaitsNoLongerThanTheTimeout) {
  test::TempDir directory;
  const std::string path = directory.path().string();
  ForeignLock held(path, LOCK_EX);
  for (auto mode : {PackageLock::Mode::shared, PackageLock::Mode::exclusive}) {
    auto started = std::chrono::steady_clock::now();
    auto lock = PackageLock::acquire(path, mode, milliseconds(150));
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), std::errc::timed_out);
    EXPECT_GE(waited, milliseconds(150));
    EXPECT_FALSE(PackageLock::try_acquire(path, mode));
  }
}

TEST(PackageLockTest, SharedHoldersExcludeOnlyTheExclusiveOne) {
  test::TempDir directory;
  const std::string path = directory.path().string();
  ForeignLock reader(path, LOCK_SH);
  EXPECT_TRUE(PackageLock::acquire(path, PackageLock::Mode::shared, milliseconds(0)));
  auto writer = PackageLock::try_acquire(path, PackageLock::Mode::exclusive);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), std::errc::resource_unavailable_try_again);
}

TEST(PackageLockTest, IsGrantedOnceTheHolderLetsGo) {
  test::TempDir directory;
  const std::string path = directory.path().string();
  auto first = PackageLock::acquire(path, PackageLock::Mode::exclusive, milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_FALSE(PackageLock::try_acquire(path, PackageLock::Mode::exclusive));
  { auto released = std::move(*first); }
  EXPECT_TRUE(PackageLock::acquire(path, PackageLock::Mode::exclusive, milliseconds(0)));
}

TEST(PackageLockTest, MissingDirectoryFailsWithTheSystemError) {
  auto lock = PackageLock::acquire("/nonexistent/pelk/package", PackageLock::Mode::shared, milliseconds(10));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace pelk::store
