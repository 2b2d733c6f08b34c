// Whole-server fault tests of the snapshot store. Pushes are killed with SIGKILL at a sweep of
// moments and the server restarted on the same data directory; a push overflows a small tmpfs;
// pushers and pullers race on one package, through one server or two sharing a data directory;
// package reads loop during pushes, swapped in atomically or in two renames; hostile archives are
// refused; a package lock held elsewhere makes requests give up with 503. In every case the
// package keeps one whole snapshot: the one before the push or the one it carried, never a mix,
// never none. The cases share one fixture (a server to start, kill and restart on a data directory
// it shares), which is why they stay in one file longer than most.

#include "server/pushed_versions.h"
#include "server/server_process.h"
#include "server/snapshot_tree.h"
#include "server/token_digest.h"
#include "support/tmpfs_mount.h"

#include <boost/json.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kPackage = "p";

// Names a push leaves behind only when it did not finish: partial bodies, staging trees, old trees
// parked during a swap.
constexpr std::string_view kLeftoverPrefixes[] = {".upload-", ".repo-staging-", ".repo-parked-", ".repo-old-"};

Tree version_tree(const std::string& name, Tree extra = {}) {
  Tree tree = std::move(extra);
  tree.emplace("Pelk.toml", file_entry("name = \"" + kPackage + "\"\n"));
  tree.emplace("VERSION", file_entry(name));
  return tree;
}

// A version with a handful of small files.
Tree small_tree(const std::string& name, std::uint64_t seed) {
  Tree tree;
  tree.emplace("README.md", file_entry("version " + name + "\n"));
  tree.emplace("src/main.c", file_entry(random_bytes(seed, 3000)));
  tree.emplace("only-" + name + ".txt", file_entry(name));
  return version_tree(name, std::move(tree));
}

// The answer to a push sent over a raw connection: the request head, then the first `body_bytes`
// bytes of the archive (all of it by default). A server that answers early and stops reading still
// has its answer read. Status 0 when no answer arrived (the server died, or said nothing for
// `timeout`). `sent_at`, when given, receives the moment the last byte was handed to the socket.
HttpResponse raw_push(std::uint16_t port, const std::string& archive, std::size_t body_bytes = std::string::npos,
                      std::chrono::milliseconds timeout = 60s, Clock::time_point* sent_at = nullptr) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  std::string head = "POST /api/pkg/" + kPackage +
                     "/push HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(archive.size()) + "\r\n\r\n";
  if (connection.send(head)) connection.send(std::string_view(archive).substr(0, body_bytes));
  if (sent_at != nullptr) *sent_at = Clock::now();
  std::string raw = connection.read_until_close(timeout);
  try {
    return parse_http_response(raw);
  } catch (const std::exception&) {
    return {};
  }
}

// The same push with a chunked body of unknown size: the server learns how large it is only as it
// arrives.
HttpResponse raw_chunked_push(std::uint16_t port, const std::string& archive) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  const std::string head = "POST /api/pkg/" + kPackage +
                           "/push HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kChunk = 1024 * 1024;
  bool open = connection.send(head);
  for (std::size_t at = 0; open && at < archive.size(); at += kChunk) {
    const std::string_view piece = std::string_view(archive).substr(at, kChunk);
    open = connection.send(fmt::format("{:x}\r\n", piece.size())) && connection.send(piece) && connection.send("\r\n");
  }
  if (open) connection.send("0\r\n\r\n");
  std::string raw = connection.read_until_close(60s);
  try {
    return parse_http_response(raw);
  } catch (const std::exception&) {
    return {};
  }
}

class StoreSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = scratch_.path() / "data";
    create_package();
  }

  // Creates the package directory with its build metadata, as create_repo and the build system do.
  void create_package() const {
    fs::create_directories(package());
    write_file(package() / "Package.toml", "id = \"p-1\"\n");
  }

  // A server on this test's data directory; several may run at once.
  std::unique_ptr<ServerProcess> launch(std::map<std::string, std::string> env = {}) const {
    ServerOptions options;
    options.env = std::move(env);
    options.data_dir = data_;
    return std::make_unique<ServerProcess>(std::move(options));
  }

  fs::path package() const { return data_ / "repos" / kPackage; }

  // Writes the version's tree and packs it with GNU tar.
  Version make_version(const std::string& name, Tree tree, int gzip_level = 6) {
    const fs::path source = scratch_.path() / ("tree-" + std::to_string(made_));
    const fs::path archive = scratch_.path() / ("archive-" + std::to_string(made_++) + ".tar.gz");
    write_tree(source, tree);
    std::string bytes = pack_with_tar(source, archive, gzip_level);
    fs::remove_all(source);
    fs::remove(archive);
    return {name, std::move(tree), std::move(bytes)};
  }

  static HttpResponse push(const ServerProcess& server, const Version& version) {
    return raw_push(server.port(), version.archive);
  }

  static HttpResponse pull(const ServerProcess& server) { return server.get("/api/pkg/" + kPackage + "/pull"); }

  // The package loads through the API and a pull gives exactly `version`'s tree.
  static void expect_snapshot(const ServerProcess& server, const Version& version) {
    HttpResponse metadata = server.get("/api/pkg/" + kPackage);
    EXPECT_EQ(metadata.status, 200u) << metadata.body;
    auto tree = pulled_tree(pull(server));
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_TRUE(same_tree(version.tree, *tree)) << "expected version " << version.name << ":\n"
                                                << describe_difference(version.tree, *tree);
  }

  // The ids of the versions `server` lists, after checking that each one pulls whole as exactly one
  // of `known` and that its manifest's digest is its id.
  static std::vector<std::string> expect_listed_versions_whole(const ServerProcess& server,
                                                               const std::vector<const Version*>& known) {
    std::vector<std::string> ids;
    HttpResponse listed = server.get("/api/pkg/" + kPackage + "/versions");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    if (listed.status != 200) return ids;
    const boost::json::value versions = boost::json::parse(listed.body);
    for (const auto& version : versions.as_array()) {
      const std::string id(version.at("id").as_string());
      ids.push_back(id);
      const std::string base = "/api/pkg/" + kPackage + "/versions/" + id;
      HttpResponse manifest = server.get(base + "/manifest?format=text");
      EXPECT_EQ(manifest.status, 200u) << id;
      EXPECT_EQ(sha256_hex(manifest.body), id);
      auto tree = pulled_tree(server.get(base + "/pull"));
      EXPECT_TRUE(tree.has_value()) << id << ": " << tree.error();
      if (!tree) continue;
      auto matched = match_version(*tree, known);
      EXPECT_TRUE(matched.has_value()) << id << ": " << matched.error();
    }
    return ids;
  }

  // `pelk-server verify` finds every stored version whole.
  void expect_verified() const {
    const fs::path where = scratch_.path() / "verify";
    fs::create_directories(where);
    write_file(where / ".env", "");
    const std::string command = fmt::format("cd '{}' && env '$DATA_DIR={}' '{}' verify {} > '{}' 2>&1", where.string(),
                                            data_.string(), server_binary().string(), kPackage,
                                            (where / "verify.out").string());
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << read_file(where / "verify.out");
  }

  // Entries of the package directory that an unfinished push left: names with a leftover prefix,
  // and upload.tar.gz (which a successful push removes). A replaced tree (".repo-old-") is removed
  // a short grace after its swap, when no reader can still be inside it: it counts only if it
  // outlives that grace by far.
  std::vector<std::string> leftovers() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      std::vector<std::string> found;
      bool retired_tree = false;
      for (const auto& entry : fs::directory_iterator(package())) {
        std::string name = entry.path().filename().string();
        bool leftover = name == "upload.tar.gz";
        for (std::string_view prefix : kLeftoverPrefixes) leftover = leftover || name.starts_with(prefix);
        if (leftover) found.push_back(name);
        retired_tree = retired_tree || name.starts_with(".repo-old-");
      }
      if (!retired_tree || std::chrono::steady_clock::now() >= deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TempDir scratch_;  // declared first: it outlives every server using the data directory
  fs::path data_;
  int made_ = 0;
};

// --- Kill tests --------------------------------------------------------------------------------

// A tree of about 24 MiB of incompressible files: its push takes long enough to be killed in the
// middle of the upload, the unpack and the swap.
Tree big_tree() {
  Tree tree;
  for (int i = 0; i < 24; ++i) {
    tree.emplace("blobs/" + std::to_string(i % 4) + "/blob-" + std::to_string(i) + ".bin",
                 file_entry(random_bytes(1000 + static_cast<std::uint64_t>(i), kMiB)));
  }
  for (int i = 0; i < 200; ++i) {
    tree.emplace("notes/note-" + std::to_string(i) + ".txt", file_entry("note " + std::to_string(i) + "\n"));
  }
  return version_tree("big", std::move(tree));
}

// The names in a directory, sorted, for trace messages.
std::string list_directory(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return ::testing::PrintToString(names);
}

TEST_F(StoreSafetyTest, KilledPushLeavesTheOldOrTheNewSnapshot) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const Version small = make_version("small", small_tree("small", 1));
  const Version big = make_version("big", big_tree(), 1);
  ASSERT_GT(big.archive.size(), 20 * kMiB);

  auto server = launch();
  ASSERT_EQ(push(*server, small).status, 200u);
  // An unkilled push of the big archive: how long its body takes to send, and the whole push.
  const auto began = Clock::now();
  Clock::time_point sent_at;
  ASSERT_EQ(raw_push(server->port(), big.archive, std::string::npos, 60s, &sent_at).status, 200u);
  const auto push_time = duration_cast<microseconds>(Clock::now() - began);
  const auto upload_time = duration_cast<microseconds>(sent_at - began);
  ASSERT_EQ(push(*server, small).status, 200u);

  struct KillPoint {
    std::string label;
    std::size_t body_bytes;  // bytes of the body sent before the kill
    microseconds delay;      // from the first byte sent
  };
  std::vector<KillPoint> points = {
      {"mid-upload: half the body sent", big.archive.size() / 2, 300ms},
      {"mid-upload: all but one byte sent", big.archive.size() - 1, 300ms},
  };
  auto at = [&](std::string label, double delay) {
    points.push_back({std::move(label), std::string::npos, microseconds(static_cast<std::int64_t>(delay))});
  };
  for (double fraction : {0.2, 0.5, 0.8}) {
    at(fmt::format("{:.2f} of the upload", fraction), fraction * static_cast<double>(upload_time.count()));
  }
  // After the body: unpack, swap, clean-up and load, densest towards the answer, and just beyond it.
  const double after_upload = static_cast<double>((push_time - upload_time).count());
  for (double fraction : {0.0, 0.2, 0.4, 0.6, 0.75, 0.85, 0.92, 0.97, 1.0, 1.1}) {
    at(fmt::format("{:.2f} of the way from the body's end to the answer", fraction),
       static_cast<double>(upload_time.count()) + fraction * after_upload);
  }

  // Kills one push at `point`, restarts the server and checks what it holds. True when the push was
  // answered before the kill.
  auto kill_and_check = [&](const KillPoint& point) {
    SCOPED_TRACE(fmt::format("{}: killed after {} ms (an unkilled push sent its body in {} ms, was answered in {} ms)",
                             point.label, point.delay.count() / 1000, upload_time.count() / 1000,
                             push_time.count() / 1000));
    HttpResponse answer;
    const auto start = Clock::now();
    std::thread pusher([&] { answer = raw_push(server->port(), big.archive, point.body_bytes); });
    std::this_thread::sleep_until(start + point.delay);
    server->stop(SIGKILL);
    pusher.join();
    SCOPED_TRACE("the push was answered: " + describe_answer(answer) + "; left in the package directory: " +
                 list_directory(package()));

    server = launch();
    HttpResponse metadata = server->get("/api/pkg/" + kPackage);
    EXPECT_EQ(metadata.status, 200u) << metadata.body;
    expect_listed_versions_whole(*server, {&small, &big});
    auto tree = pulled_tree(pull(*server));
    EXPECT_TRUE(tree.has_value()) << tree.error();
    if (tree) {
      auto version = match_version(*tree, {&small, &big});
      EXPECT_TRUE(version.has_value()) << version.error();
      // A push answered 200 before the kill is in place for good.
      if (version && answer.status == 200) {
        EXPECT_EQ(*version, "big");
      }
    }

    HttpResponse next = push(*server, small);
    EXPECT_EQ(next.status, 200u) << describe_answer(next);
    const std::vector<std::string> left = leftovers();
    EXPECT_THAT(left, ::testing::IsEmpty());
    expect_snapshot(*server, small);
    // Each kill point is judged on its own leftovers.
    for (const std::string& name : left) fs::remove_all(package() / name);
    return answer.status != 0;
  };

  // The answer follows the swap closely: bisect between the latest kill that came before an answer
  // and the earliest that came after one, to kill right around the swap whatever the timing noise.
  microseconds before_answer = upload_time;
  microseconds after_answer = push_time + push_time / 2;
  for (const KillPoint& point : points) {
    bool answered = kill_and_check(point);
    if (point.body_bytes != std::string::npos) continue;
    if (answered) {
      after_answer = std::min(after_answer, point.delay);
    } else {
      before_answer = std::max(before_answer, point.delay);
    }
  }
  for (int step = 0; step < 4; ++step) {
    KillPoint point{"bisecting towards the answer", std::string::npos,
                    before_answer + (after_answer - before_answer) / 2};
    if (point.delay <= before_answer || point.delay >= after_answer) break;
    (kill_and_check(point) ? after_answer : before_answer) = point.delay;
  }
}

// What a killed operation on stored versions is: a push that makes a new version and removes the
// oldest (two kept), or a restore of the version before the current one.
struct VersionKillCase {
  std::string label;
  bool restore;
};

void PrintTo(const VersionKillCase& c, std::ostream* out) { *out << c.label; }

class VersionKillTest : public StoreSafetyTest, public ::testing::WithParamInterface<VersionKillCase> {};

TEST_P(VersionKillTest, EveryListedVersionStaysWholeAndTheCurrentOneLoads) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const bool restore = GetParam().restore;
  // Three big versions sharing most files (stored once), so that a push keeps linking, copying
  // and removing; with two kept, each push of the next one removes the oldest.
  std::vector<Version> versions;
  for (std::string name : {"big-a", "big-b", "big-c"}) {
    Tree tree = big_tree();
    tree.insert_or_assign("VERSION", file_entry(name));
    tree.emplace("blobs/own-" + name + ".bin", file_entry(random_bytes(std::hash<std::string>{}(name), 4 * kMiB)));
    versions.push_back(make_version(name, std::move(tree), 1));
  }
  const std::vector<const Version*> known = {&versions[0], &versions[1], &versions[2]};
  const std::map<std::string, std::string> keep_two = {{"PELK_HISTORY", "{keep = 2}"}};
  auto server = launch(keep_two);
  ASSERT_EQ(push(*server, versions[0]).status, 200u);
  ASSERT_EQ(push(*server, versions[1]).status, 200u);

  std::size_t next = 2;
  // The operation under test, on the running server.
  auto operate = [&](std::size_t body_index) -> HttpResponse {
    if (!restore) return raw_push(server->port(), versions[body_index].archive);
    try {  // a killed server answers nothing
      HttpResponse listed = server->get("/api/pkg/" + kPackage + "/versions");
      const boost::json::value ids = boost::json::parse(listed.body);
      if (ids.as_array().size() < 2) return {};
      const std::string older(ids.as_array()[1].at("id").as_string());
      return server->request("POST", "/api/pkg/" + kPackage + "/versions/" + older + "/restore");
    } catch (const std::exception&) {
      return {};
    }
  };
  const auto began = Clock::now();
  ASSERT_EQ(operate(next).status, 200u);
  const auto took = duration_cast<microseconds>(Clock::now() - began);
  next = (next + 1) % versions.size();

  for (double fraction : {0.05, 0.2, 0.4, 0.6, 0.8, 0.9, 0.95, 1.0, 1.2}) {
    const auto delay = microseconds(static_cast<std::int64_t>(fraction * static_cast<double>(took.count())));
    SCOPED_TRACE(fmt::format("killed after {} us of an operation that takes {} us", delay.count(), took.count()));
    HttpResponse answer;
    const auto start = Clock::now();
    std::thread worker([&] { answer = operate(next); });
    std::this_thread::sleep_until(start + delay);
    server->stop(SIGKILL);
    worker.join();
    next = (next + 1) % versions.size();

    server = launch(keep_two);
    EXPECT_EQ(server->get("/api/pkg/" + kPackage).status, 200u);
    auto current = pulled_tree(pull(*server));
    ASSERT_TRUE(current.has_value()) << current.error();
    EXPECT_TRUE(match_version(*current, known).has_value());
    const std::vector<std::string> ids = expect_listed_versions_whole(*server, known);
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), 3u) << "two kept, and at most the one a killed push had made";
    expect_verified();
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, VersionKillTest,
                         ::testing::Values(VersionKillCase{"push_and_retention", false},
                                           VersionKillCase{"restore", true}),
                         [](const auto& info) { return info.param.label; });

// Two servers on one data directory list the same versions after every push and restore, made
// through either of them.
TEST_F(StoreSafetyTest, TwoProcessesAgreeOnTheVersions) {
  std::vector<Version> versions;
  for (int i = 0; i < 4; ++i) versions.push_back(make_version("v" + std::to_string(i), small_tree("v" + std::to_string(i), i)));
  std::vector<const Version*> known;
  for (const Version& version : versions) known.push_back(&version);
  auto first = launch({{"PELK_HISTORY", "{keep = 3}"}});
  auto second = launch({{"PELK_HISTORY", "{keep = 3}"}});
  for (std::size_t i = 0; i < versions.size(); ++i) {
    ASSERT_EQ(push(i % 2 == 0 ? *first : *second, versions[i]).status, 200u);
    EXPECT_EQ(expect_listed_versions_whole(*first, known), expect_listed_versions_whole(*second, known)) << i;
  }
  std::vector<std::string> ids = expect_listed_versions_whole(*first, known);
  ASSERT_EQ(ids.size(), 3u);
  HttpResponse restored = second->request("POST", "/api/pkg/" + kPackage + "/versions/" + ids.back() + "/restore");
  ASSERT_EQ(restored.status, 200u) << restored.body;
  const std::vector<std::string> after = expect_listed_versions_whole(*first, known);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), ids.back());
  EXPECT_EQ(after, expect_listed_versions_whole(*second, known));
  expect_snapshot(*first, versions[1]);
}

// --- Full disk ---------------------------------------------------------------------------------

// Bytes in use on the file system holding `path`.
std::uint64_t used_bytes(const fs::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.f_blocks - status.f_bfree) * status.f_frsize;
}

struct FullDiskCase {
  std::string name;
  std::size_t incompressible_bytes;  // fills the body
  std::size_t compressible_bytes;    // fills the unpacked tree, not the body
  // Sent chunked: a declared Content-Length larger than the free space is refused before the body
  // is read (http_bounds_test), so only a body of unknown size fills the disk while it arrives.
  bool chunked = false;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

// The data directory is a 60 MiB tmpfs mounted for the test (root only; skipped elsewhere).
class FullDiskTest : public StoreSafetyTest, public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  static constexpr std::uint64_t kDiskBytes = 60 * kMiB;

  void SetUp() override {
    disk_ = std::make_unique<TmpfsMount>(scratch_.path() / "disk", kDiskBytes);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->failure() << "; the full-disk tests need root";
    data_ = disk_->path() / "data";
    create_package();
  }

  void TearDown() override {
    server_.reset();  // its open files would keep the mount busy
    disk_.reset();
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<TmpfsMount> disk_;
};

TEST_P(FullDiskTest, FailedPushKeepsTheSnapshotAndGivesBackTheSpace) {
  const FullDiskCase& c = GetParam();
  Tree overflowing;
  for (std::size_t i = 0; i * 8 * kMiB < c.incompressible_bytes; ++i) {
    overflowing.emplace("random/r" + std::to_string(i) + ".bin", file_entry(random_bytes(50 + i, 8 * kMiB)));
  }
  // A 4 KiB block repeated: deflate shrinks it about a thousandfold, the disk does not (no zeros, no holes).
  const std::string block = random_bytes(99, 4096);
  for (std::size_t i = 0; i * 8 * kMiB < c.compressible_bytes; ++i) {
    std::string content;
    content.reserve(8 * kMiB);
    while (content.size() < 8 * kMiB) content += block;
    overflowing.emplace("repeated/r" + std::to_string(i) + ".bin", file_entry(std::move(content)));
  }
  const Version first = make_version("first", small_tree("first", 1));
  const Version too_big = make_version("too-big", version_tree("too-big", std::move(overflowing)), 1);
  const Version second = make_version("second", small_tree("second", 2));

  server_ = launch();
  ASSERT_EQ(push(*server_, first).status, 200u);
  const std::uint64_t before = used_bytes(data_);

  HttpResponse refused = c.chunked ? raw_chunked_push(server_->port(), too_big.archive) : push(*server_, too_big);
  EXPECT_EQ(refused.status, 500u) << describe_answer(refused);
  expect_snapshot(*server_, first);
  // Everything the failed push wrote is gone again, except the upload kept for inspection.
  std::error_code no_upload;
  const std::uint64_t upload_size = fs::file_size(package() / "upload.tar.gz", no_upload);
  const std::uint64_t kept = no_upload ? 0 : upload_size;
  EXPECT_LE(used_bytes(data_), before + kept + 512 * 1024)
      << "in use before the push: " << before << ", upload.tar.gz: " << kept;
  std::vector<std::string> partial;
  for (const std::string& name : leftovers()) {
    if (name != "upload.tar.gz") partial.push_back(name);
  }
  EXPECT_THAT(partial, ::testing::IsEmpty());

  // The next valid push has room again.
  HttpResponse accepted = push(*server_, second);
  EXPECT_EQ(accepted.status, 200u) << describe_answer(accepted);
  expect_snapshot(*server_, second);
}

INSTANTIATE_TEST_SUITE_P(
    Overflows, FullDiskTest,
    ::testing::Values(FullDiskCase{"BodyLargerThanTheDisk", 80 * kMiB, 0, true},
                      FullDiskCase{"TreeLargerThanTheDisk", 16 * kMiB, 64 * kMiB}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

// --- Concurrency -------------------------------------------------------------------------------

// Versions that differ in their file list and contents: some files are shared by name with other
// versions but hold other bytes, some belong to one version only.
Tree racing_tree(const std::string& name, int index) {
  Tree tree;
  for (int k = 0; k < 3 + index % 4; ++k) {
    tree.emplace("data/part-" + std::to_string(k) + ".bin",
                 file_entry(random_bytes(static_cast<std::uint64_t>(index * 100 + k), 48 * 1024)));
  }
  tree.emplace("only-" + name + ".txt", file_entry(name));
  return version_tree(name, std::move(tree));
}

// The number of server processes sharing the data directory.
class ConcurrencyTest : public StoreSafetyTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrencyTest, EveryPullIsExactlyOnePushedVersion) {
  constexpr int kPushers = 8;
  constexpr int kReaders = 8;
  constexpr int kVersionsPerPusher = 2;
  constexpr auto kRunTime = 3s;

  std::vector<Version> versions;
  for (int i = 0; i <= kPushers * kVersionsPerPusher; ++i) {
    std::string name = "v" + std::to_string(i);
    versions.push_back(make_version(name, racing_tree(name, i)));
  }
  std::vector<const Version*> known;
  for (const Version& version : versions) known.push_back(&version);

  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (int i = 0; i < GetParam(); ++i) servers.push_back(launch());
  ASSERT_EQ(push(*servers[0], versions[0]).status, 200u);

  Findings findings;
  std::atomic<int> pushes_accepted = 0;
  std::atomic<int> pulls_matched = 0;
  const auto deadline = Clock::now() + kRunTime;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      const ServerProcess& server = *servers[static_cast<std::size_t>(p) % servers.size()];
      for (int round = 0; Clock::now() < deadline; ++round) {
        const Version& version = versions[1 + static_cast<std::size_t>(p * kVersionsPerPusher + round % kVersionsPerPusher)];
        HttpResponse answer = push(server, version);
        if (answer.status == 200 && answer.body.empty()) {
          ++pushes_accepted;
        } else if (!is_lock_timeout(answer)) {
          findings.add("push of " + version.name + " answered " + describe_answer(answer));
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const ServerProcess& server = *servers[static_cast<std::size_t>(r) % servers.size()];
      while (Clock::now() < deadline) {
        HttpResponse answer;
        try {
          answer = pull(server);
        } catch (const std::exception& error) {
          findings.add(std::string("pull failed: ") + error.what());
          continue;
        }
        if (is_lock_timeout(answer)) continue;
        auto tree = pulled_tree(answer);
        if (!tree) {
          findings.add(tree.error());
          continue;
        }
        auto version = match_version(*tree, known);
        if (version) {
          ++pulls_matched;
        } else {
          findings.add(version.error());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(findings.problem_count(), 0u) << ::testing::PrintToString(findings.problems());
  EXPECT_GT(pushes_accepted.load(), 0);
  EXPECT_GT(pulls_matched.load(), 0);
  // Once the race is over the package holds the last accepted version, and nothing else.
  auto tree = pulled_tree(pull(*servers[0]));
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_TRUE(match_version(*tree, known).has_value());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ConcurrencyTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneServer") : std::string("TwoServers");
                         });

// --- Reads during pushes -----------------------------------------------------------------------

// Many top-level entries, named after the version: a load lists and checks each, and the removal
// of a replaced tree takes a while, so reads overlap swaps and removals, and an entry listed in one
// tree is not found in the other.
// A version whose description and README name it: a page shows both, from one snapshot.
Tree wide_tree(const std::string& name) {
  Tree tree;
  tree.emplace("Pelk.toml", file_entry("name = \"" + kPackage + "\"\ndescription = \"about-" + name + "\"\n"));
  tree.emplace("README.md", file_entry("readme-" + name + "\n"));
  for (int i = 0; i < 1500; ++i) {
    tree.emplace(name + "-entry-" + std::to_string(i) + ".txt", file_entry(name + " " + std::to_string(i)));
  }
  return version_tree(name, std::move(tree));
}

// Whether the swap is the atomic exchange or, forced by `atomic_exchange = false`, two renames
// with the old tree parked in between (what file systems without the exchange get).
class ReadsDuringPushesTest : public StoreSafetyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReadsDuringPushesTest, ReadsNeverFailNorMixVersionsDuringPushes) {
  constexpr auto kRunTime = 3s;
  const Version versions[] = {make_version("a", wide_tree("a")), make_version("b", wide_tree("b"))};
  auto server = launch({{"PELK_ATOMIC_EXCHANGE", GetParam() ? "true" : "false"}});
  ASSERT_EQ(push(*server, versions[0]).status, 200u);

  Findings findings;
  std::atomic<int> reads = 0;
  std::atomic<int> pushes = 0;
  const auto deadline = Clock::now() + kRunTime;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 1; Clock::now() < deadline; ++round) {
      HttpResponse answer = push(*server, versions[round % 2]);
      if (answer.status == 200) {
        ++pushes;
      } else {
        findings.add("push answered " + describe_answer(answer));
      }
    }
  });
  // Every reader of the snapshot: the metadata, the package page, the file browser's folder and
  // file views and the raw bytes.
  const std::string targets[] = {"/api/pkg/" + kPackage,
                                 "/packages/" + kPackage,
                                 "/packages/" + kPackage + "/files/",
                                 "/packages/" + kPackage + "/files/VERSION",
                                 "/packages/" + kPackage + "/raw/VERSION",
                                 "/packages/" + kPackage + "/~repo/VERSION"};
  constexpr int kReaders = std::size(targets);
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const std::string& target = targets[r];
      while (Clock::now() < deadline) {
        HttpResponse answer;
        try {
          answer = server->get(target);
        } catch (const std::exception& error) {
          findings.add(target + " failed: " + error.what());
          continue;
        }
        ++reads;
        if (answer.status != 200) findings.add(target + " answered " + describe_answer(answer));
        // A package in the middle of a push is never shown as one that has no snapshot.
        if (answer.body.find("data-state=") != std::string::npos) {
          findings.add(target + " showed a state page: " + describe_answer(answer));
        }
        // The package page shows one version: its description and its README agree.
        if (target == "/packages/" + kPackage) {
          const bool about_a = answer.body.find("about-a") != std::string::npos;
          const bool readme_a = answer.body.find("readme-a") != std::string::npos;
          const bool readme_b = answer.body.find("readme-b") != std::string::npos;
          if (readme_a == readme_b || about_a != readme_a) {
            findings.add(fmt::format("a page of description {} showed README a: {}, README b: {}",
                                     about_a ? "a" : "b", readme_a, readme_b));
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(findings.problem_count(), 0u) << "in " << reads.load() << " reads and " << pushes.load() << " pushes: "
                                         << ::testing::PrintToString(findings.problems());
  EXPECT_GE(pushes.load(), 2);
  EXPECT_GT(reads.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Swap, ReadsDuringPushesTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AtomicExchange") : std::string("TwoRenames");
                         });

// --- Hostile archives --------------------------------------------------------------------------

struct HostileCase {
  std::string name;
  std::function<Tree()> tree;  // the whole pushed tree, hostile part included
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// Refused pushes keep the previous snapshot, keep their upload for inspection and remove their
// staging tree. The server runs with a 1 MiB bound on configuration files.
class HostileArchiveTest : public StoreSafetyTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchiveTest, IsRefusedAndThePreviousSnapshotStays) {
  const Version previous = make_version("previous", small_tree("previous", 7));
  const Version hostile = make_version("hostile", GetParam().tree());
  auto server = launch({{"PELK_LIMITS", "{config=\"1 MiB\"}"}});
  ASSERT_EQ(push(*server, previous).status, 200u);

  HttpResponse answer = push(*server, hostile);
  EXPECT_EQ(answer.status, 500u) << describe_answer(answer);
  expect_snapshot(*server, previous);
  std::error_code error;
  EXPECT_EQ(fs::file_size(package() / "upload.tar.gz", error), hostile.archive.size()) << error.message();
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("upload.tar.gz"));
}

Tree with_entry(std::string path, TreeEntry entry) {
  Tree tree = small_tree("hostile", 3);
  tree.insert_or_assign(std::move(path), std::move(entry));
  return tree;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, HostileArchiveTest,
    ::testing::Values(
        HostileCase{"TopLevelDanglingLink", [] { return with_entry("x", symlink_entry("missing")); }},
        HostileCase{"NestedDanglingLink", [] { return with_entry("sub/x", symlink_entry("missing")); }},
        HostileCase{"TopLevelLinkToItself", [] { return with_entry("loop", symlink_entry("loop")); }},
        HostileCase{"NestedLinkToItself", [] { return with_entry("sub/loop", symlink_entry("loop")); }},
        HostileCase{"ConfigOverTheSizeBound",
                    [] {
                      // Valid TOML of 3 MiB that does not compress away: hex text.
                      std::string hex;
                      for (unsigned char byte : random_bytes(5, 1536 * 1024)) {
                        hex += "0123456789abcdef"[byte >> 4];
                        hex += "0123456789abcdef"[byte & 15];
                      }
                      return with_entry("Pelk.toml",
                                        file_entry("name = \"" + kPackage + "\"\ndescription = \"" + hex + "\"\n"));
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// --- Lock waits --------------------------------------------------------------------------------

TEST_F(StoreSafetyTest, PushWaitingOnAHeldPackageLockGivesUpWith503) {
  const Version first = make_version("first", small_tree("first", 1));
  const Version second = make_version("second", small_tree("second", 2));
  auto server = launch({{"PELK_LOCK_TIMEOUT", "1"}});
  ASSERT_EQ(push(*server, first).status, 200u);

  // Another process's hold on the package: an exclusive flock on its lock file.
  int held = ::open((package() / ".package-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(held, LOCK_EX), 0) << std::strerror(errno);

  HttpResponse refused = raw_push(server->port(), second.archive, std::string::npos, 5s);
  EXPECT_TRUE(is_lock_timeout(refused)) << describe_answer(refused) << " (Retry-After: "
                                        << refused.header("retry-after") << ")";
  // Pulls take no package lock: a busy package still serves its snapshot at once.
  expect_snapshot(*server, first);

  ::close(held);  // releases the lock
  EXPECT_EQ(push(*server, second).status, 200u);
  expect_snapshot(*server, second);
}

}  // namespace
}  // namespace pelk::test
