// Whole-server tests of the pull: one archive per snapshot version, kept and served again with its
// ETag, conditional and partial answers, HEAD without work, and trees whose links would make the
// pack explode.

#include "server/server_process.h"
#include "server/snapshot_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

class PullTest : public ::testing::Test {
 protected:
  // Creates package "p" with metadata and pushes a tree made of `files` (GNU tar), on `server`.
  void push_tree(const ServerProcess& server, const std::map<std::string, std::string>& files,
                 const std::vector<std::pair<std::string, std::string>>& links = {}) {
    fs::create_directories(server.data_dir() / "repos" / "p");
    std::ofstream(server.data_dir() / "repos" / "p" / "Package.toml") << "id = \"p\"\n";
    fs::path source = scratch_.path() / ("tree" + std::to_string(trees_++));
    fs::create_directories(source);
    for (const auto& [name, content] : files) {
      fs::create_directories((source / name).parent_path());
      std::ofstream(source / name, std::ios::binary) << content;
    }
    for (const auto& [name, target] : links) {
      fs::create_directories((source / name).parent_path());
      fs::create_symlink(target, source / name);
    }
    fs::path archive = source.string() + ".tar.gz";
    std::string command = "tar -czf '" + archive.string() + "' -C '" + source.string() + "' .";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto pushed = server.request("POST", "/api/pkg/p/push", read_file(archive));
    ASSERT_EQ(pushed.status, 200u) << pushed.body;
  }

  // The kept archives once they are `expected`, or as they are after 10 s: an archive is named just
  // after the pull that packed it has been answered.
  static std::vector<std::string> kept_archives(const ServerProcess& server, const std::vector<std::string>& expected) {
    std::vector<std::string> found = cached_archives(server);
    for (int i = 0; i < 500 && found != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = cached_archives(server);
    }
    return found;
  }

  static std::vector<std::string> cached_archives(const ServerProcess& server) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(server.data_dir() / "repos" / "p")) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".pull-") && name.ends_with(".tar.gz")) found.push_back(name);
    }
    return found;
  }

  const std::map<std::string, std::string> tree_{
      {"Pelk.toml", "name = \"p\"\n"}, {"src/main.c", "int main() { return 0; }\n"}, {"big.txt", std::string(300000, 'b')}};
  TempDir scratch_;
  int trees_ = 0;
};

TEST_F(PullTest, CachedAndUncachedPullsGiveTheSameBytesUnderOneETag) {
  // Both servers read one data directory, so they pack the very same tree: two pushes would give
  // directories of different modification times whenever they fell in different seconds.
  TempDir shared;
  ServerOptions cached_options;
  cached_options.data_dir = shared.path() / "data";
  ServerOptions uncached_options = with_env({{"PELK_PULL_CACHE", "false"}});
  uncached_options.data_dir = cached_options.data_dir;
  ServerProcess cached(cached_options);
  ServerProcess uncached(uncached_options);
  push_tree(cached, tree_);

  // The uncached server first: it streams its pack and keeps nothing.
  HttpResponse streamed = uncached.get("/api/pkg/p/pull");
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_TRUE(cached_archives(uncached).empty());

  HttpResponse first = cached.get("/api/pkg/p/pull");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.header("content-type"), "application/octet-stream");
  const std::string etag = first.header("etag");
  ASSERT_EQ(etag.size(), 34u) << etag;  // a strong tag: 32 hexadecimal digits in quotes
  EXPECT_EQ(kept_archives(cached, {".pull-" + etag.substr(1, 32) + ".tar.gz"}),
            std::vector<std::string>{".pull-" + etag.substr(1, 32) + ".tar.gz"});

  HttpResponse again = cached.get("/api/pkg/p/pull");
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.header("etag"), etag);
  EXPECT_EQ(again.header("content-length"), std::to_string(first.body.size()));
  EXPECT_EQ(again.header("accept-ranges"), "bytes");
  EXPECT_EQ(again.body, first.body);

  EXPECT_EQ(streamed.body, first.body);  // same tree contents, same bytes, whether kept or not
}

TEST_F(PullTest, VersionFollowsEveryChangeAndPushesDropTheOldArchive) {
  ServerProcess server;
  push_tree(server, tree_);
  const std::string first = server.get("/api/pkg/p/pull").header("etag");
  EXPECT_EQ(server.get("/api/pkg/p/pull").header("etag"), first);

  // An edit by hand inside the snapshot makes a new version, seen within a second; the archive of
  // the version it replaced goes once the new one is kept.
  std::string edited = first;
  for (int edit = 0; edit < 3; ++edit) {
    std::ofstream(server.data_dir() / "repos/p/repo/src/main.c", std::ios::app) << "// edited\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string before = edited;
    edited = server.get("/api/pkg/p/pull").header("etag");
    EXPECT_NE(edited, before);
    const std::vector<std::string> only_edited{".pull-" + edited.substr(1, 32) + ".tar.gz"};
    EXPECT_EQ(kept_archives(server, only_edited), only_edited);
  }

  push_tree(server, tree_);
  EXPECT_TRUE(cached_archives(server).empty());
  EXPECT_NE(server.get("/api/pkg/p/pull").header("etag"), edited);
}

// While a tree is walked again, the other pulls of it take the version before that walk, but
// never one walked two seconds or more ago: under a steady stream of pulls an edit still shows.
TEST_F(PullTest, BusyPullsSeeAnEditOnceTwoSecondsHavePassed) {
  ServerProcess server;
  push_tree(server, tree_);
  const std::string first = server.get("/api/pkg/p/pull").header("etag");
  std::atomic<bool> stop{false};
  std::vector<std::thread> pullers;
  for (int i = 0; i < 4; ++i) {
    pullers.emplace_back([&] {
      while (!stop) EXPECT_EQ(server.get("/api/pkg/p/pull").status, 200u);
    });
  }
  std::ofstream(server.data_dir() / "repos/p/repo/src/main.c", std::ios::app) << "// edited\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string edited = server.get("/api/pkg/p/pull").header("etag");
  stop = true;
  for (std::thread& puller : pullers) puller.join();
  EXPECT_NE(edited, first);
}

// Edits that keep the size and put the modification time back, as cp -p, touch -r and
// rsync --inplace -t do: only the change time tells. Each must give a new version carrying the
// edited bytes.
TEST_F(PullTest, InPlaceEditsThatRestoreTheModificationTimeAreSeen) {
  ServerProcess server;
  push_tree(server, tree_);
  const fs::path file = server.data_dir() / "repos/p/repo/src/main.c";
  struct Case {
    std::string name;
    std::string content;  // same size as the file's current content
  };
  const Case cases[] = {{"one byte", "int main() { return 1; }\n"}, {"every byte", "long f() { return 11; }\n "}};
  std::string etag = server.get("/api/pkg/p/pull").header("etag");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), c.content.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the change time moves on
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << c.content;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the second a version is reused
    HttpResponse pulled = server.get("/api/pkg/p/pull");
    EXPECT_NE(pulled.header("etag"), etag);
    etag = pulled.header("etag");
    auto tree = read_tar_gz(pulled.body);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    ASSERT_TRUE(tree->contains("src/main.c"));
    EXPECT_EQ(tree->at("src/main.c").data, c.content);
  }
}

// The kept archives of all packages stay under pull_cache_size: a new one pushes out the least
// recently served.
TEST_F(PullTest, KeptArchivesStayUnderTheCapLeastRecentlyServedOutFirst) {
  ServerProcess server(with_env({{"PELK_PULL_CACHE_SIZE", "\"7 MiB\""}}));
  const std::vector<std::string> packages{"c1", "c2", "c3"};
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const fs::path directory = server.data_dir() / "repos" / packages[i];
    fs::create_directories(directory);
    std::ofstream(directory / "Package.toml") << "id = \"" << packages[i] << "\"\n";
    const fs::path source = scratch_.path() / packages[i];
    write_tree(source, {{"Pelk.toml", file_entry("name = \"c\"\n")},
                        {"blob.bin", file_entry(random_bytes(40 + i, 3 * 1024 * 1024))}});
    const std::string archive = pack_with_tar(source, scratch_.path() / (packages[i] + ".tar.gz"));
    ASSERT_EQ(server.request("POST", "/api/pkg/" + packages[i] + "/push", archive).status, 200u);
  }
  auto kept_now = [&] {
    std::vector<std::string> names;
    for (const std::string& name : packages) {
      for (const auto& entry : fs::directory_iterator(server.data_dir() / "repos" / name)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(".pull-") && file.ends_with(".tar.gz")) names.push_back(name);
      }
    }
    return names;
  };
  // Archives are named just after their pull is answered.
  auto kept = [&](const std::vector<std::string>& expected) {
    std::vector<std::string> found = kept_now();
    for (int i = 0; i < 500 && found != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      found = kept_now();
    }
    return found;
  };
  auto pull = [&](const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct times of use
    EXPECT_EQ(server.get("/api/pkg/" + name + "/pull").header("content-type"), "application/octet-stream");
  };
  pull("c1");
  EXPECT_EQ(kept({"c1"}), std::vector<std::string>{"c1"});
  pull("c2");
  EXPECT_EQ(kept({"c1", "c2"}), (std::vector<std::string>{"c1", "c2"}));
  pull("c1");  // served again: c2 is now the least recently served
  pull("c3");
  EXPECT_EQ(kept({"c1", "c3"}), (std::vector<std::string>{"c1", "c3"}));
}

// The first pull of a new version packs it at full speed into the cache, whatever its client's
// pace: a full-speed pull that comes next never waits behind a client that reads nothing or reads
// slowly, and both get the same bytes. With the old behaviour the second pull waited for the lock
// timeout (20 s here) at least.
TEST_F(PullTest, APullNeverWaitsBehindASlowClient) {
  struct Case {
    std::string name;
    std::size_t bytes_per_tick;  // the first client's pace, per 100 ms; 0: reads nothing
  };
  const Case cases[] = {{"first client reads nothing", 0}, {"first client reads 16 KiB every 100 ms", 16 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(with_env({{"PELK_LOCK_TIMEOUT", "20"}}));
    push_tree(server, {{"Pelk.toml", "name = \"p\"\n"}, {"blob.bin", random_bytes(3, 24 * 1024 * 1024)}});

    RawConnection first(server.port());
    ASSERT_TRUE(first.send("GET /api/pkg/p/pull HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::atomic<bool> reading{true};
    std::string first_bytes;
    std::thread reader([&] {
      while (reading) {
        if (c.bytes_per_tick > 0) first_bytes += first.read_until_close(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first pull is under way

    const auto began = std::chrono::steady_clock::now();
    HttpResponse second = server.request("GET", "/api/pkg/p/pull", {}, {}, std::chrono::seconds(60));
    const auto waited = std::chrono::steady_clock::now() - began;
    reading = false;
    reader.join();
    EXPECT_EQ(second.header("content-type"), "application/octet-stream");
    EXPECT_LT(waited, std::chrono::seconds(10))
        << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // Packed whole for the cache meanwhile: a third pull is served from it, the same bytes.
    EXPECT_EQ(kept_archives(server, {".pull-" + second.header("etag").substr(1, 32) + ".tar.gz"}).size(), 1u);
    HttpResponse third = server.get("/api/pkg/p/pull");
    EXPECT_EQ(third.header("content-length"), std::to_string(second.body.size()));
    EXPECT_EQ(third.body, second.body);
    auto tree = read_tar_gz(second.body);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(tree->at("blob.bin").data.size(), 24u * 1024 * 1024);
  }
}

// Two processes on one data directory: while one packs a version, a pull of it through the other
// waits for the stored archive, and that wait counts in the lock-wait metrics.
TEST_F(PullTest, APullWaitingForAnotherProcessesPackCountsAsALockWait) {
  TempDir shared;
  ServerOptions options;
  options.data_dir = shared.path() / "data";
  ServerProcess packing(options);
  ServerProcess waiting(options);
  push_tree(packing, {{"Pelk.toml", "name = \"p\"\n"}, {"blob.bin", random_bytes(4, 48 * 1024 * 1024)}});
  auto lock_waits = [&] {
    const std::string text = waiting.get("/metrics").body;
    const std::string series = "pelk_package_lock_wait_seconds_count ";
    const auto at = text.find("\n" + series);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 1 + series.size()));
  };
  const double before = lock_waits();

  HttpResponse first;
  std::thread puller([&] { first = packing.get("/api/pkg/p/pull"); });
  // The pack takes its version's ticket once the walk is done.
  const fs::path package = options.data_dir.value() / "repos/p";
  for (int i = 0; i < 200; ++i) {
    bool locked = false;
    for (const auto& entry : fs::directory_iterator(package)) {
      locked = locked || entry.path().filename().string().ends_with(".lock");
    }
    if (locked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HttpResponse second = waiting.get("/api/pkg/p/pull");
  puller.join();
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.header("content-length"), std::to_string(first.body.size()));  // served from the stored archive
  EXPECT_GT(lock_waits(), before);
}

TEST_F(PullTest, ConditionalAndPartialAnswers) {
  ServerProcess server;
  push_tree(server, tree_);
  HttpResponse whole = server.get("/api/pkg/p/pull");
  const std::string etag = whole.header("etag");
  const std::string size = std::to_string(whole.body.size());

  HttpResponse unchanged = server.get("/api/pkg/p/pull", {{"If-None-Match", etag}});
  EXPECT_EQ(unchanged.status, 304u);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(unchanged.header("etag"), etag);
  EXPECT_EQ(server.get("/api/pkg/p/pull", {{"If-None-Match", "\"other\""}}).status, 200u);

  struct Case {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  const std::size_t n = whole.body.size();
  const Case cases[] = {
      {"bytes=0-9", 206, whole.body.substr(0, 10), "bytes 0-9/" + size},
      {"bytes=10-", 206, whole.body.substr(10), "bytes 10-" + std::to_string(n - 1) + "/" + size},
      {"bytes=-5", 206, whole.body.substr(n - 5), "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" + size},
      {"bytes=" + size + "-", 416, "", "bytes */" + size},
      {"bytes=abc", 200, whole.body, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    HttpResponse part = server.get("/api/pkg/p/pull", {{"Range", c.range}});
    EXPECT_EQ(part.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(part.body, c.body);
    }
    EXPECT_EQ(part.header("content-range"), c.content_range);
  }
}

TEST_F(PullTest, AnInterruptedDownloadResumes) {
  ServerProcess server;
  push_tree(server, tree_);
  const std::string whole = server.get("/api/pkg/p/pull").body;
  fs::path out = scratch_.path() / "resumed.tar.gz";
  std::ofstream(out, std::ios::binary) << whole.substr(0, whole.size() / 3);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/pkg/p/pull";
  std::string command = "curl -sf -C - -o '" + out.string() + "' '" + url + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(read_file(out), whole);
}

TEST_F(PullTest, HeadPacksNothing) {
  ServerProcess server;
  push_tree(server, tree_);
  HttpResponse head = server.request("HEAD", "/api/pkg/p/pull");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_FALSE(head.header("etag").empty());
  EXPECT_TRUE(cached_archives(server).empty());
}

// A file that a tree reaches many times is pulled about once: 100 symbolic links to one 1 MiB
// file, 100 hard links to it, or 3 levels of 8 directory links over it (585 names, 585 MiB when
// followed, past the byte limit of 64 MiB that the push's check counts against: it counts the
// file once and accepts the tree). GNU tar makes one file of all the names from the pull.
TEST_F(PullTest, APullIsAboutTheSizeOfWhatIsStored) {
  constexpr std::size_t kFileSize = 1 << 20;
  const std::string content = random_bytes(7, kFileSize);
  struct Case {
    const char* name;
    void (*add_names)(const fs::path& source);
    std::vector<std::string> names;  // every name of the file in the pulled tree
  };
  std::vector<Case> cases = {
      {"100 links to one file",
       [](const fs::path& source) {
         for (int i = 0; i < 100; ++i) fs::create_symlink("data/file", source / ("link" + std::to_string(i)));
       },
       {}},
      {"100 hard links",
       [](const fs::path& source) {
         for (int i = 0; i < 100; ++i) fs::create_hard_link(source / "data/file", source / ("hard" + std::to_string(i)));
       },
       {}},
      {"3 levels of 8 directory links",
       [](const fs::path& source) {
         for (int level = 1; level <= 3; ++level) {
           for (int link = 0; link < 8; ++link) {
             fs::create_directories(source / ("d" + std::to_string(level)));
             const std::string below = level == 1 ? "../data" : "../d" + std::to_string(level - 1);
             fs::create_directory_symlink(below, source / ("d" + std::to_string(level)) / ("l" + std::to_string(link)));
           }
         }
       },
       {}},
  };
  for (int i = 0; i < 100; ++i) cases[0].names.push_back("link" + std::to_string(i));
  for (int i = 0; i < 100; ++i) cases[1].names.push_back("hard" + std::to_string(i));
  for (int a = 0; a < 8; ++a) {
    const std::string la = "/l" + std::to_string(a);
    cases[2].names.push_back("d1" + la + "/file");
    for (int b = 0; b < 8; ++b) {
      const std::string lb = "/l" + std::to_string(b);
      cases[2].names.push_back("d2" + la + lb + "/file");
      for (int c = 0; c < 8; ++c) cases[2].names.push_back("d3" + la + lb + "/l" + std::to_string(c) + "/file");
    }
  }
  ServerProcess server(with_env({{"PELK_LIMITS", "{archive-size = \"64 MiB\"}"}}));
  push_tree(server, tree_);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = scratch_.path() / ("linked" + std::to_string(trees_++));
    fs::create_directories(source / "data");
    std::ofstream(source / "Pelk.toml") << "name = \"p\"\n";
    std::ofstream(source / "data/file", std::ios::binary) << content;
    c.add_names(source);
    c.names.push_back("data/file");
    const std::string archive = pack_with_tar(source, source.string() + ".tar.gz");
    HttpResponse pushed = server.request("POST", "/api/pkg/p/push", archive);
    ASSERT_EQ(pushed.status, 200u) << pushed.body;

    HttpResponse pulled = server.get("/api/pkg/p/pull");
    ASSERT_EQ(pulled.header("content-type"), "application/octet-stream") << pulled.body;
    EXPECT_GT(pulled.body.size(), kFileSize);
    EXPECT_LT(pulled.body.size(), kFileSize + kFileSize / 10) << pulled.body.size() << " bytes";
    const fs::path out = source.string() + "-pulled";
    fs::create_directories(out);
    std::ofstream(out.string() + ".tar.gz", std::ios::binary) << pulled.body;
    ASSERT_EQ(std::system(("tar -xzf '" + out.string() + ".tar.gz' -C '" + out.string() + "'").c_str()), 0);
    struct stat first {};
    ASSERT_EQ(::stat((out / "data/file").c_str(), &first), 0);
    EXPECT_EQ(first.st_nlink, c.names.size());
    for (const auto& name : c.names) {
      struct stat status {};
      ASSERT_EQ(::lstat((out / name).c_str(), &status), 0) << name;
      EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
      EXPECT_EQ(status.st_ino, first.st_ino) << name;
    }
    EXPECT_EQ(read_file(out / "data/file"), content);
  }
}

// Trees whose directory links would make a pull explode, in members or in bytes: the push is
// refused (the walk a pull would make fails within the limits) and the previous snapshot stays.
TEST_F(PullTest, PushesNoPullCouldServeAreRefused) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::pair<std::string, std::string>> links;
  };
  std::vector<Case> cases;
  {
    Case fan{"two links a level, 40 levels", {{"Pelk.toml", "name = \"p\"\n"}, {"d0/leaf.txt", "leaf"}}, {}};
    for (int level = 1; level <= 40; ++level) {
      const std::string below = "../d" + std::to_string(level - 1);
      fan.links.emplace_back("d" + std::to_string(level) + "/a", below);
      fan.links.emplace_back("d" + std::to_string(level) + "/b", below);
    }
    cases.push_back(std::move(fan));
  }
  {
    Case wide{"1,100 empty files behind 3 levels of 10 links", {{"Pelk.toml", "name = \"p\"\n"}}, {}};
    for (int i = 0; i < 1100; ++i) wide.files.emplace("d0/f" + std::to_string(i), "");
    for (int level = 1; level <= 3; ++level) {
      for (int link = 0; link < 10; ++link) {
        wide.links.emplace_back("d" + std::to_string(level) + "/l" + std::to_string(link),
                                "../d" + std::to_string(level - 1));
      }
    }
    cases.push_back(std::move(wide));
  }
  ServerProcess server(with_env({{"PELK_LIMITS", "{archive-members = 20000}"}}));
  push_tree(server, tree_);
  const std::string before = server.get("/api/pkg/p/pull").body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = scratch_.path() / ("hostile" + std::to_string(trees_++));
    fs::create_directories(source);
    for (const auto& [name, content] : c.files) {
      fs::create_directories((source / name).parent_path());
      std::ofstream(source / name, std::ios::binary) << content;
    }
    for (const auto& [name, target] : c.links) {
      fs::create_directories((source / name).parent_path());
      fs::create_symlink(target, source / name);
    }
    const std::string archive = pack_with_tar(source, source.string() + ".tar.gz");
    HttpResponse pushed = server.request("POST", "/api/pkg/p/push", archive);
    EXPECT_EQ(pushed.status, 500u);
    HttpResponse pulled = server.get("/api/pkg/p/pull");
    EXPECT_EQ(pulled.header("content-type"), "application/octet-stream");
    EXPECT_EQ(pulled.body, before);
  }
}

}  // namespace
}  // namespace pelk::test
