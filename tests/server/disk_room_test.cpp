// Whole-server tests of the room on a small tmpfs (mounted for the test as root; skipped
// elsewhere): a push that failed for want of space in one package never keeps pushes to other
// packages out, before or after a restart; the pull cache never holds the disk, neither while an
// archive is written nor once archives are kept. The space is read from the file system itself.

#include "server/pushed_versions.h"
#include "server/server_process.h"
#include "server/snapshot_tree.h"
#include "support/tmpfs_mount.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test::disk_room {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMiB = 1024 * 1024;

std::uint64_t bytes_in_use(const fs::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.f_blocks - status.f_bfree) * status.f_frsize;
}

Tree named_tree(const std::string& version, Tree files = {}) {
  files.emplace("Pelk.toml", file_entry("name = \"room\"\n"));
  files.emplace("VERSION", file_entry(version));
  return files;
}

std::uint64_t bytes_free(const fs::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::vector<std::string> cached_archives(const fs::path& package_directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(package_directory)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".pull-") && name.ends_with(".tar.gz")) found.push_back(name);
  }
  return found;
}

// A tree of `mib` MiB of incompressible files: its archive is about as large as its snapshot.
Tree incompressible_tree(const std::string& version, std::size_t mib, std::uint64_t seed) {
  Tree files;
  for (std::size_t i = 0; i * 4 < mib; ++i) {
    files.emplace("blob-" + std::to_string(i) + ".bin",
                  file_entry(random_bytes(seed * 100 + i, std::min<std::size_t>(4, mib - i * 4) * kMiB)));
  }
  return named_tree(version, std::move(files));
}

class SmallDisk : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kDiskBytes = 60 * kMiB;

  void SetUp() override {
    disk_ = std::make_unique<TmpfsMount>(scratch_.path() / "disk", kDiskBytes);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->failure() << "; the disk tests need root";
    data_ = disk_->path() / "data";
  }

  void TearDown() override {
    server_.reset();  // its open files would keep the mount busy
    disk_.reset();
  }

  void launch() {
    ServerOptions options;
    options.data_dir = data_;
    server_ = std::make_unique<ServerProcess>(std::move(options));
  }

  // Creates the package with its build metadata, as create_repo and the build system do.
  void create_package(const std::string& name) const {
    fs::create_directories(data_ / "repos" / name);
    write_file(data_ / "repos" / name / "Package.toml", "id = \"" + name + "-1\"\n");
  }

  std::string pack(const Tree& tree, int gzip_level = 6) {
    const fs::path source = scratch_.path() / ("tree-" + std::to_string(made_));
    const fs::path archive = scratch_.path() / ("archive-" + std::to_string(made_++) + ".tar.gz");
    write_tree(source, tree);
    std::string bytes = pack_with_tar(source, archive, gzip_level);
    fs::remove_all(source);
    fs::remove(archive);
    return bytes;
  }

  HttpResponse push(const std::string& name, const std::string& archive) const {
    return server_->request("POST", "/api/pkg/" + name + "/push", archive, {}, std::chrono::seconds(60));
  }

  void expect_pulled(const std::string& name, const Tree& tree) const {
    auto pulled = pulled_tree(server_->get("/api/pkg/" + name + "/pull"));
    ASSERT_TRUE(pulled.has_value()) << pulled.error();
    EXPECT_TRUE(same_tree(tree, *pulled)) << describe_difference(tree, *pulled);
  }

  TempDir scratch_;  // declared first: it outlives the mount and the server
  std::unique_ptr<TmpfsMount> disk_;
  std::unique_ptr<ServerProcess> server_;
  fs::path data_;
  int made_ = 0;
};

class DiskRoomTest : public SmallDisk, public ::testing::WithParamInterface<bool> {};

// Package "a" fails a push while unpacking (the disk fills): its upload.tar.gz stays, as a failed
// push keeps it, and holds more than half of what is free. A push to "b" whose body needs that
// space is then accepted: the failed upload is taken back. The parameter restarts the server
// (SIGKILL) in between.
TEST_P(DiskRoomTest, AFailedPushNeverKeepsOtherPackagesOut) {
  create_package("a");
  create_package("b");
  const Tree a_first = named_tree("a-first");
  Tree overflowing;
  for (std::size_t i = 0; i < 5; ++i) {
    overflowing.emplace("random/r" + std::to_string(i) + ".bin", file_entry(random_bytes(70 + i, 8 * kMiB)));
  }
  // A 4 KiB block repeated: deflate shrinks it about a thousandfold, the disk does not.
  const std::string block = random_bytes(99, 4096);
  std::string repeated;
  while (repeated.size() < 32 * kMiB) repeated += block;
  overflowing.emplace("repeated/a.bin", file_entry(repeated));
  overflowing.emplace("repeated/b.bin", file_entry(std::move(repeated)));
  const std::string failing = pack(named_tree("a-too-big", std::move(overflowing)), 1);
  Tree b_files;
  for (std::size_t i = 0; i < 3; ++i) {
    b_files.emplace("blob-" + std::to_string(i) + ".bin", file_entry(random_bytes(80 + i, 9 * kMiB)));
  }
  const Tree b_tree = named_tree("b", std::move(b_files));
  const std::string b_archive = pack(b_tree);

  launch();
  ASSERT_EQ(push("a", pack(a_first)).status, 200u);
  HttpResponse failed = push("a", failing);
  ASSERT_EQ(failed.status, 500u) << describe_answer(failed);
  const fs::path left_upload = data_ / "repos/a/upload.tar.gz";
  ASSERT_TRUE(fs::exists(left_upload));
  struct statvfs status {};
  ASSERT_EQ(::statvfs(data_.c_str(), &status), 0);
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
  ASSERT_GT(b_archive.size(), free_bytes) << "the push to b must need the failed upload's space";

  if (GetParam()) {
    server_->stop(SIGKILL);
    launch();
  }
  // A body that no room could take is refused, and the failed upload is left alone for it.
  HttpResponse too_large = server_->request("POST", "/api/pkg/b/push", "", {{"Content-Length", "200000000"}});
  EXPECT_EQ(too_large.status, 507u) << describe_answer(too_large);
  EXPECT_TRUE(fs::exists(left_upload));

  HttpResponse accepted = push("b", b_archive);
  EXPECT_EQ(accepted.status, 200u) << describe_answer(accepted);
  expect_pulled("b", b_tree);
  expect_pulled("a", a_first);
  EXPECT_FALSE(fs::exists(left_upload));
  // What remains is the two snapshots (b's about 27 MiB) and the cached archive of b's pull.
  EXPECT_LE(bytes_in_use(data_), 2 * b_archive.size() + 2 * kMiB);
}

// A pull whose archive would take more than half of what is free beyond the margin is streamed
// whole but not kept: its archive is dropped as soon as it reaches that share, and its space is
// back at once. The free space is sampled while the pull runs.
TEST_F(SmallDisk, APullTooLargeForTheRoomIsStreamedWithoutHoldingTheDisk) {
  create_package("big");
  const Tree tree = incompressible_tree("big", 24, 5);
  launch();
  ASSERT_EQ(push("big", pack(tree)).status, 200u);
  const std::uint64_t free_before = bytes_free(data_);

  std::atomic<bool> pulling{true};
  std::uint64_t least_free = free_before;
  std::thread sampler([&] {
    while (pulling) {
      least_free = std::min(least_free, bytes_free(data_));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  HttpResponse pulled = server_->get("/api/pkg/big/pull");
  pulling = false;
  sampler.join();

  auto got = pulled_tree(pulled);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(same_tree(tree, *got)) << describe_difference(tree, *got);
  EXPECT_TRUE(cached_archives(data_ / "repos/big").empty());
  // The archive took at most its share (half of what was free, less the margin) and a check's step.
  EXPECT_GE(least_free, free_before / 2 - 2 * kMiB) << "free before the pull: " << free_before;
  EXPECT_GE(bytes_free(data_), free_before - 256 * 1024);
}

// Kept archives fill what the disk has; a push short of room removes the least recently served of
// them until its body and its tree fit, and keeps the others.
TEST_F(SmallDisk, APushShortOfRoomTakesBackTheLeastRecentlyServedArchives) {
  launch();
  const std::vector<std::string> packages{"c1", "c2", "c3"};
  std::vector<Tree> trees;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    create_package(packages[i]);
    trees.push_back(incompressible_tree(packages[i], 8, 10 + i));
    ASSERT_EQ(push(packages[i], pack(trees.back())).status, 200u);
  }
  // Each archive is named just after its pull is answered; the next pull comes once it is.
  auto pull_and_keep = [&](const std::string& name) {
    ASSERT_EQ(server_->get("/api/pkg/" + name + "/pull").status, 200u);
    for (int i = 0; i < 500 && cached_archives(data_ / "repos" / name).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  for (const std::string& name : packages) pull_and_keep(name);
  // c1 served again: c2 is now the least recently served, then c3.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server_->get("/api/pkg/c1/pull").status, 200u);
  for (const std::string& name : packages) ASSERT_EQ(cached_archives(data_ / "repos" / name).size(), 1u) << name;

  create_package("d");
  const Tree d_tree = incompressible_tree("d", 12, 20);
  const std::string d_archive = pack(d_tree);
  ASSERT_GT(d_archive.size(), bytes_free(data_)) << "the push must need the kept archives' room";
  HttpResponse accepted = push("d", d_archive);
  EXPECT_EQ(accepted.status, 200u) << describe_answer(accepted);
  expect_pulled("d", d_tree);
  EXPECT_TRUE(cached_archives(data_ / "repos/c2").empty());
  EXPECT_TRUE(cached_archives(data_ / "repos/c3").empty());
  EXPECT_EQ(cached_archives(data_ / "repos/c1").size(), 1u);
  for (std::size_t i = 0; i < packages.size(); ++i) expect_pulled(packages[i], trees[i]);
}

INSTANTIATE_TEST_SUITE_P(Restart, DiskRoomTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterARestart" : "WithoutARestart";
                         });

}  // namespace
}  // namespace pelk::test::disk_room
