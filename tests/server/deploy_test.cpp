// The whole production topology under load: deploy/run-local.sh starts three pelk-server processes
// on one data directory behind nginx, once with the atomic exchange and once with the two-step
// swap forced (`atomic_exchange = false`). For a bounded time, pushes of several versions of a few
// packages, pulls, metadata reads and page views run concurrently through nginx. Then: every pull
// was exactly one pushed version, every read answered, the last acknowledged push of each package
// is what every process serves, and every process lists the same packages.

#include "server/local_topology.h"
#include "server/pushed_versions.h"
#include "server/server_process.h"
#include "server/snapshot_tree.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRunTime = 20s;
constexpr int kVersionsPerPackage = 6;
constexpr int kPushersPerPackage = 2;
constexpr int kPullers = 3;
constexpr int kMetadataReaders = 2;
constexpr int kPageViewers = 2;
const std::vector<std::string> kPackages = {"alpha", "beta", "gamma"};

// Leftovers of a push that did not finish; a replaced tree (".repo-old-") goes a grace after its swap.
constexpr std::string_view kLeftoverPrefixes[] = {".upload-", ".repo-staging-", ".repo-parked-", ".repo-old-"};

// Versions differ in their file list and contents; the VERSION file names the version.
Tree version_tree(const std::string& package, int index) {
  const std::string name = fmt::format("{}-v{}", package, index);
  Tree tree;
  tree.emplace("Pelk.toml", file_entry(fmt::format("name = \"{}\"\ndescription = \"{}\"\n", package, name)));
  tree.emplace("VERSION", file_entry(name));
  const auto seed = std::hash<std::string>{}(name);
  for (int part = 0; part < 2 + index % 3; ++part) {
    tree.emplace(fmt::format("data/part-{}.bin", part), file_entry(random_bytes(seed + static_cast<std::uint64_t>(part), 40 * 1024)));
  }
  tree.emplace("only-" + name + ".txt", file_entry(name));
  return tree;
}

// One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:`port`. Status 0 when no whole answer
// arrived within `timeout`.
HttpResponse exchange(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {}, std::chrono::milliseconds timeout = 60s) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, target);
  if (method == "POST") head += fmt::format("Content-Length: {}\r\n", body.size());
  head += "\r\n";
  if (connection.send(head)) connection.send(body);
  try {
    return parse_http_response(connection.read_until_close(timeout));
  } catch (const std::exception&) {
    return {};
  }
}

// An acknowledged push: which version, and when its request began and its answer ended.
struct AcknowledgedPush {
  std::string version;
  Clock::time_point began, answered;
};

class DeployTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!LocalTopology::nginx_available()) GTEST_SKIP() << "nginx is not installed";
    data_ = scratch_.path() / "data";
    for (const std::string& package : kPackages) {
      for (int index = 0; index < kVersionsPerPackage; ++index) {
        Tree tree = version_tree(package, index);
        const fs::path source = scratch_.path() / "source";
        write_tree(source, tree);
        std::string archive = pack_with_tar(source, scratch_.path() / "archive.tar.gz");
        fs::remove_all(source);
        versions_[package].push_back({fmt::format("{}-v{}", package, index), std::move(tree), std::move(archive)});
      }
    }
  }

  // The version of `package` a pulled answer is exactly, or why it is none.
  std::expected<std::string, std::string> pulled_version(const std::string& package, const HttpResponse& answer) const {
    auto tree = pulled_tree(answer);
    if (!tree) return std::unexpected(package + ": " + tree.error());
    std::vector<const Version*> known;
    for (const Version& version : versions_.at(package)) known.push_back(&version);
    auto version = match_version(*tree, known);
    if (!version) return std::unexpected(package + ": " + version.error());
    return version;
  }

  std::vector<std::string> leftovers(const std::string& package) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(data_ / "repos" / package)) {
      std::string name = entry.path().filename().string();
      bool leftover = name == "upload.tar.gz";
      for (std::string_view prefix : kLeftoverPrefixes) leftover = leftover || name.starts_with(prefix);
      if (leftover) found.push_back(name);
    }
    return found;
  }

  TempDir scratch_;
  fs::path data_;
  std::map<std::string, std::vector<Version>> versions_;
};

TEST_P(DeployTest, ConcurrentTrafficThroughNginxServesWholeVersionsAndLosesNoPush) {
  const bool atomic_exchange = GetParam();
  LocalTopology topology(scratch_.path() / "work", data_,
                         {{"PELK_ATOMIC_EXCHANGE", atomic_exchange ? "true" : "false"}});
  SCOPED_TRACE("run-local.sh said:\n" + topology.output());
  const std::uint16_t front = topology.nginx_port();

  // Packages made through nginx, their build metadata written as the build system would, and a
  // first version of each pushed, so that every pull and read has something to find.
  std::map<std::string, std::vector<AcknowledgedPush>> acknowledged;
  for (const std::string& package : kPackages) {
    HttpResponse created = exchange(front, "POST", "/api/pkg", fmt::format("{{\"name\": \"{}\"}}", package));
    ASSERT_EQ(created.status, 200u) << describe_answer(created);
    write_file(data_ / "repos" / package / "Package.toml", fmt::format("id = \"{}-1\"\n", package));
    const auto began = Clock::now();
    const Version& first = versions_[package][0];
    HttpResponse pushed = exchange(front, "POST", "/api/pkg/" + package + "/push", first.archive);
    ASSERT_EQ(pushed.status, 200u) << describe_answer(pushed);
    acknowledged[package].push_back({first.name, began, Clock::now()});
  }

  Findings findings;
  std::mutex acknowledged_mutex;
  std::atomic<int> pushes = 0, pulls = 0, reads = 0;
  const auto deadline = Clock::now() + kRunTime;
  std::vector<std::thread> threads;
  for (const std::string& package : kPackages) {
    for (int pusher = 0; pusher < kPushersPerPackage; ++pusher) {
      threads.emplace_back([&, package, pusher] {
        for (int round = 0; Clock::now() < deadline; ++round) {
          // Versions 1 and up, each pusher in its own order; version 0 was the first push.
          const int index = 1 + (pusher + kPushersPerPackage * round) % (kVersionsPerPackage - 1);
          const Version& version = versions_[package][static_cast<std::size_t>(index)];
          const auto began = Clock::now();
          HttpResponse answer = exchange(front, "POST", "/api/pkg/" + package + "/push", version.archive);
          if (answer.status == 200) {
            ++pushes;
            std::lock_guard lock(acknowledged_mutex);
            acknowledged[package].push_back({version.name, began, Clock::now()});
          } else if (!is_lock_timeout(answer)) {
            findings.add("push of " + version.name + " answered " + describe_answer(answer));
          }
        }
      });
    }
  }
  auto reader = [&](int seed, auto&& read_once) {
    return std::thread([&, seed, read_once] {
      std::mt19937 generator(static_cast<unsigned>(seed));
      while (Clock::now() < deadline) {
        read_once(kPackages[generator() % kPackages.size()]);
        ++reads;
      }
    });
  };
  for (int i = 0; i < kPullers; ++i) {
    threads.push_back(reader(i, [&](const std::string& package) {
      auto version = pulled_version(package, exchange(front, "GET", "/api/pkg/" + package + "/pull"));
      if (version) {
        ++pulls;
      } else {
        findings.add(version.error());
      }
    }));
  }
  for (int i = 0; i < kMetadataReaders; ++i) {
    threads.push_back(reader(100 + i, [&](const std::string& package) {
      HttpResponse answer = exchange(front, "GET", "/api/pkg/" + package);
      if (answer.status != 200) return findings.add("metadata of " + package + " answered " + describe_answer(answer));
      try {
        auto name = boost::json::parse(answer.body).as_array().at(1).as_object().at("name").as_string();
        if (name != package) findings.add("metadata of " + package + " names " + std::string(name));
      } catch (const std::exception& error) {
        findings.add("metadata of " + package + " unreadable: " + error.what() + " in " + answer.body.substr(0, 200));
      }
    }));
  }
  for (int i = 0; i < kPageViewers; ++i) {
    threads.push_back(reader(200 + i, [&](const std::string& package) {
      HttpResponse list = exchange(front, "GET", "/packages");
      if (list.status != 200) return findings.add("/packages answered " + describe_answer(list));
      // Every package has a snapshot throughout: none may be missing from the list, even in the
      // middle of a swap.
      for (const std::string& listed : kPackages) {
        if (list.body.find(fmt::format("{}-v", listed)) == std::string::npos) {
          findings.add("/packages left out " + listed);
        }
      }
      HttpResponse page = exchange(front, "GET", "/packages/" + package);
      if (page.status != 200) findings.add("/packages/" + package + " answered " + describe_answer(page));
    }));
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(findings.problem_count(), 0u) << "in " << pushes.load() << " pushes, " << pulls.load() << " pulls and "
                                  << reads.load() << " reads: " << ::testing::PrintToString(findings.problems());
  EXPECT_GT(pushes.load(), 0);
  EXPECT_GT(pulls.load(), 0);

  for (const std::string& package : kPackages) {
    SCOPED_TRACE(package);
    // The last acknowledged push: no push acknowledged later began after its answer, so every
    // other acknowledged push was swapped in before it.
    const std::vector<AcknowledgedPush>& pushed = acknowledged[package];
    std::set<std::string> possible;
    for (const AcknowledgedPush& candidate : pushed) {
      bool superseded = std::ranges::any_of(pushed, [&](const AcknowledgedPush& other) {
        return other.version != candidate.version && other.began > candidate.answered;
      });
      if (!superseded) possible.insert(candidate.version);
    }
    ASSERT_FALSE(possible.empty());
    std::set<std::string> served;
    for (std::uint16_t port : topology.backend_ports()) {
      auto version = pulled_version(package, exchange(port, "GET", "/api/pkg/" + package + "/pull"));
      ASSERT_TRUE(version.has_value()) << "backend " << port << ": " << version.error();
      served.insert(*version);
    }
    EXPECT_EQ(served.size(), 1u) << ::testing::PrintToString(served);
    EXPECT_THAT(possible, ::testing::Contains(*served.begin()))
        << "served " << *served.begin() << ", last acknowledged: " << ::testing::PrintToString(possible);
  }

  // Every process lists the same packages: the list is read from the shared data directory.
  std::optional<std::string> first_list;
  for (std::uint16_t port : topology.backend_ports()) {
    HttpResponse list = exchange(port, "GET", "/packages");
    ASSERT_EQ(list.status, 200u) << describe_answer(list);
    for (const std::string& package : kPackages) EXPECT_THAT(list.body, ::testing::HasSubstr(package + "-v"));
    if (!first_list) first_list = list.body;
    EXPECT_EQ(list.body, *first_list) << "the package list of port " << port << " differs";
  }

  EXPECT_EQ(topology.stop(), 143) << topology.output();
  // With every process stopped, nothing is left half done: replaced trees were removed once free,
  // or are removed by the next start's sweep, but no parked, staging or upload file stays.
  for (const std::string& package : kPackages) {
    std::vector<std::string> left;
    for (const std::string& name : leftovers(package)) {
      if (!name.starts_with(".repo-old-")) left.push_back(name);
    }
    EXPECT_THAT(left, ::testing::IsEmpty()) << package;
  }
}

INSTANTIATE_TEST_SUITE_P(Swap, DeployTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("AtomicExchange") : std::string("TwoRenames");
                         });

}  // namespace
}  // namespace pelk::test
