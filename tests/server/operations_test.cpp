// The operators' routes on the real server: liveness, readiness, metrics and the request log.

#include "server/server_process.h"
#include "server/token_digest.h"
#include "support/tmpfs_mount.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The value of one series in a metrics text ("name{labels} value"), or -1 when absent.
double series_value(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

std::string tar_gz_of_pelk_toml(const TempDir& scratch, std::string_view name) {
  TempDir source;
  source.write("Pelk.toml", fmt::format("name = \"{}\"\n", name));
  fs::path path = scratch.path() / "snapshot.tar.gz";
  std::string command = "tar -czf '" + path.string() + "' -C '" + source.path().string() + "' .";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
  return read_file(path);
}

TEST(OperationsTest, HealthAndReadiness) {
  ServerProcess server;
  HttpResponse health = server.get("/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  HttpResponse ready = server.get("/readyz");
  EXPECT_EQ(ready.status, 200u);
  EXPECT_TRUE(boost::json::parse(ready.body).as_object().at("ready").as_bool());
}

TEST(OperationsTest, NotReadyWhenTheDataDirectoryCannotBeUsed) {
  TempDir outside;
  fs::path not_a_directory = outside.write("data", "a file where the data directory should be");
  ServerOptions options;
  options.data_dir = not_a_directory;
  ServerProcess server(options);
  EXPECT_EQ(server.get("/healthz").status, 200u);
  HttpResponse ready = server.get("/readyz");
  EXPECT_EQ(ready.status, 503u);
  auto document = boost::json::parse(ready.body).as_object();
  EXPECT_FALSE(document.at("ready").as_bool());
  EXPECT_THAT(std::string{document.at("reason").as_string()}, HasSubstr("data directory"));
}

// What readiness says must match what the routes can do: for each state of the data directory,
// /readyz and a creation agree.
TEST(OperationsTest, ReadinessFollowsWhatThePackagesDirectoryAllows) {
  struct Case {
    std::string name;
    bool repos_read_only;  // DATA/repos on a read-only file system
    bool data_read_only;   // DATA read-only, with a writable file system mounted at DATA/repos
  };
  for (const Case& c : {Case{"missing data directory, made by the first creation", false, false},
                        Case{"read-only packages directory", true, false},
                        Case{"read-only data directory, writable packages directory", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    const fs::path data = outside.path() / "data";
    std::optional<TmpfsMount> data_mount, repos_mount;
    if (c.data_read_only) data_mount.emplace(data, 1 << 20);
    if (c.repos_read_only || c.data_read_only) {
      repos_mount.emplace(data / "repos", 1 << 20);
      if (!repos_mount->mounted()) GTEST_SKIP() << repos_mount->failure();
    }
    if (c.data_read_only && !data_mount->remount_read_only()) GTEST_SKIP() << data_mount->failure();
    if (c.repos_read_only && !repos_mount->remount_read_only()) GTEST_SKIP() << repos_mount->failure();

    ServerOptions options;
    options.data_dir = data;
    ServerProcess server(options);
    HttpResponse ready = server.get("/readyz");
    HttpResponse created = server.request("POST", "/api/pkg", R"({"name": "probe"})");
    EXPECT_EQ(created.status, 200u);
    if (c.repos_read_only) {
      EXPECT_EQ(ready.status, 503u) << ready.body;
      EXPECT_THAT(ready.body, HasSubstr("repos"));
      EXPECT_EQ(created.body, "Internal server error");
    } else {
      EXPECT_EQ(ready.status, 200u) << ready.body;
      EXPECT_EQ(created.body, "");
      EXPECT_TRUE(fs::is_directory(data / "repos" / "probe"));
      EXPECT_EQ(server.get("/packages").status, 200u);
    }
  }
}

TEST(OperationsTest, MetricsCountRequestsPushesAndPulls) {
  TempDir scratch;
  ServerProcess server;
  ASSERT_EQ(server.request("POST", "/api/pkg", R"({"name": "m"})").status, 200u);
  write_file(server.data_dir() / "repos/m/Package.toml", "id = \"m\"\n");
  std::string archive = tar_gz_of_pelk_toml(scratch, "m");
  ASSERT_EQ(server.request("POST", "/api/pkg/m/push", archive).status, 200u);
  ASSERT_EQ(server.get("/api/pkg/m/pull").status, 200u);
  ASSERT_EQ(server.get("/api/pkg/m/pull").status, 200u);
  ASSERT_EQ(server.get("/api/pkg/missing").status, 404u);

  // The earlier requests' connections close as their sessions end, a moment after the client
  // has its answer: ask until only this request's own connection is counted.
  HttpResponse metrics;
  for (int attempt = 0; attempt < 50; ++attempt) {
    metrics = server.get("/metrics");
    if (series_value(metrics.body, "pelk_http_open_connections") == 1 &&
        series_value(metrics.body, "pelk_http_requests_in_flight") == 1) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(metrics.status, 200u);
  EXPECT_THAT(metrics.header("content-type"), HasSubstr("text/plain; version=0.0.4"));
  const std::string& text = metrics.body;
  EXPECT_EQ(series_value(text, R"(pelk_http_requests_total{method="POST",route="push_tarball",status="200"})"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_http_requests_total{method="GET",route="get_pkg",status="404"})"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_pushes_total{outcome="ok"})"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_pulls_total{outcome="packed"})"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_pulls_total{outcome="cached"})"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_pull_cache_lookups_total{result="hit"})"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_pull_cache_lookups_total{result="miss"})"), 1);
  EXPECT_GT(series_value(text, "pelk_unpacked_bytes_total"), 0);
  EXPECT_GT(series_value(text, "pelk_packed_bytes_total"), 0);
  EXPECT_GE(series_value(text, "pelk_http_received_bytes_total"), static_cast<double>(archive.size()));
  EXPECT_GT(series_value(text, "pelk_http_sent_bytes_total"), 0);
  EXPECT_EQ(series_value(text, "pelk_http_open_connections"), 1);  // this request's
  EXPECT_EQ(series_value(text, "pelk_http_requests_in_flight"), 1);
  EXPECT_GE(series_value(text, "pelk_package_lock_wait_seconds_count"), 1);
  EXPECT_EQ(series_value(text, R"(pelk_blocking_pool_jobs{state="queued"})"), 0);
  EXPECT_EQ(series_value(text, R"(pelk_http_request_duration_seconds_count{route="push_tarball"})"), 1);
}

TEST(OperationsTest, MetricsCanBeTurnedOffAndFollowReadProtection) {
  ServerProcess off(with_env({{"PELK_METRICS", "false"}}));
  EXPECT_EQ(off.get("/metrics").status, 404u);

  const std::string token = "metrics-reader";
  const std::string hex = sha256_hex(token);
  ServerProcess guarded(with_env({{"PELK_AUTH", "{read = true, tokens = [{name = \"prom\", sha256 = \"" + hex + "\"}]}"}}));
  EXPECT_EQ(guarded.get("/metrics").status, 401u);
  EXPECT_EQ(guarded.get("/metrics", {{"Authorization", "Bearer " + token}}).status, 200u);
  // Probes stay open to load balancers.
  EXPECT_EQ(guarded.get("/healthz").status, 200u);
  EXPECT_EQ(guarded.get("/readyz").status, 200u);
}

TEST(OperationsTest, RequestLogHasOneJsonLinePerRequestWithTheTokensName) {
  const std::string token = "log-writer-token";
  const std::string hex = sha256_hex(token);
  ServerProcess server(with_env({{"PELK_ACCESS_LOG", "json"},
                                 {"PELK_AUTH", "{tokens = [{name = \"ci\", sha256 = \"" + hex + "\", packages = [\"*\"]}]}"}}));
  ASSERT_EQ(server.request("POST", "/api/pkg", R"({"name": "logged"})", {{"Authorization", "Bearer " + token}}).status,
            200u);
  ASSERT_EQ(server.get("/api/pkg/nothing%0Ahere").status, 404u);
  ASSERT_EQ(server.get("/healthz").status, 200u);
  server.stop(SIGTERM);

  std::vector<boost::json::object> lines;
  std::istringstream out(server.stdout_text());
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("{\"time\"")) lines.push_back(boost::json::parse(line).as_object());
  }
  ASSERT_EQ(lines.size(), 2u) << server.stdout_text();  // the probe is left out
  EXPECT_EQ(lines[0].at("method").as_string(), "POST");
  EXPECT_EQ(lines[0].at("target").as_string(), "/api/pkg");
  EXPECT_EQ(lines[0].at("status").as_int64(), 200);
  EXPECT_EQ(lines[0].at("token").as_string(), "ci");
  EXPECT_EQ(lines[0].at("address").as_string(), "127.0.0.1");
  EXPECT_EQ(lines[1].at("status").as_int64(), 404);
  EXPECT_TRUE(lines[1].at("token").is_null());
  EXPECT_THAT(server.stdout_text(), Not(HasSubstr(token)));
}

}  // namespace
}  // namespace pelk::test
