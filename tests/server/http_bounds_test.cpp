// Hostile and slow clients against the real server: chunked framing that would grow memory without
// end, bodies that trickle below the rate floor, a connection cap filled by idle and stalled
// clients, pushes beyond the upload slots, and pushes larger than the free space of a small tmpfs.
// Memory is read from /proc/PID/status; every client is a raw socket on 127.0.0.1.

#include "server/server_process.h"
#include "support/tmpfs_mount.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kPackage = "bounds";

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); 0 when absent.
std::uint64_t process_kib(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

HttpResponse parsed_or_none(const std::string& raw) {
  try {
    return parse_http_response(raw);
  } catch (const std::exception&) {
    return {};
  }
}

// Sends `head`, then `filler` over and over up to `total` bytes, and stops early once the server
// answers or stops taking bytes. The answer; status 0 when none came.
HttpResponse flood(std::uint16_t port, const std::string& head, const std::string& filler, std::uint64_t total) {
  RawConnection connection(port);
  std::string received;
  bool open = connection.send(head);
  for (std::uint64_t sent = 0; open && sent < total && received.empty(); sent += filler.size()) {
    open = connection.send(filler);
    received += connection.read_until_close(1ms);
  }
  received += connection.read_until_close(10s);
  return parsed_or_none(received);
}

std::string create_body(const std::string& name) { return "{\"name\":\"" + name + "\"}"; }

// A route of each body mode, the head of a request to it up to its framing, and what it answers
// to a well-formed body kChunkData (the push, to a body that is no archive: 500).
struct RouteCase {
  std::string name;
  std::string request_line;
  unsigned answer;
};

const RouteCase kRoutes[] = {
    {"no body", "GET /packages/ HTTP/1.1", 200},
    {"buffered", "POST /api/pkg HTTP/1.1", 200},
    {"streamed", "POST /api/pkg/" + kPackage + "/push HTTP/1.1", 500},
};

// One chunk of data, as "SIZE" + extensions + CRLF + data + CRLF follows.
const std::string kChunkData = create_body("chunky");
const std::string kChunkSize = fmt::format("{:x}", kChunkData.size());

std::string chunked_head(const RouteCase& route) {
  return route.request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string trailer_lines(std::size_t count, std::size_t value_size) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += fmt::format("X-Trailer-{}: {}\r\n", i, std::string(value_size, 't'));
  return lines;
}

class HttpBounds : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env = {}) {
    server_ = std::make_unique<ServerProcess>(with_env(std::move(env)));
    ASSERT_EQ(server_->request("POST", "/api/pkg", create_body(kPackage)).status, 200u);
  }

  std::unique_ptr<ServerProcess> server_;
};

// --- Chunked framing -----------------------------------------------------------------------------

// Gigabytes of chunk extensions or trailer lines would each sit in the read buffer until their end;
// the server answers 400 once its buffer is full, with its memory all but unchanged.
TEST_F(HttpBounds, ChunkedFloodsAreRefusedWithinBoundedMemory) {
  start();
  constexpr std::uint64_t kFlood = 48 * kMiB;
  constexpr std::uint64_t kAllowedGrowthKib = 16 * 1024;
  struct Flood {
    std::string name;
    std::string start;   // after the head
    std::string filler;  // sent again and again
  };
  const Flood floods[] = {
      {"chunk extension without end", "1;", std::string(64 * 1024, 'e')},
      {"trailer lines without end", "1\r\nx\r\n0\r\n", trailer_lines(64, 1000)},
  };
  ASSERT_EQ(server_->get("/packages/").status, 200u);
  const std::uint64_t before = process_kib(server_->pid(), "VmHWM");
  ASSERT_GT(before, 0u);
  for (const RouteCase& route : kRoutes) {
    for (const Flood& f : floods) {
      SCOPED_TRACE(route.name + ": " + f.name);
      HttpResponse answer = flood(server_->port(), chunked_head(route) + f.start, f.filler, kFlood);
      EXPECT_EQ(answer.status, 400u);
      const std::uint64_t peak = process_kib(server_->pid(), "VmHWM");
      EXPECT_LT(peak, before + kAllowedGrowthKib) << "peak resident memory grew from " << before << " KiB";
    }
  }
  EXPECT_EQ(server_->get("/packages/").status, 200u);
}

// The limits themselves, on complete requests: a few KiB of extensions per chunk-size line and
// 16 KiB of trailers; what stays within them reaches the route.
TEST_F(HttpBounds, ChunkExtensionAndTrailerLimits) {
  start();
  struct Body {
    std::string name;
    std::string extensions;       // of the data chunk
    std::string last_extensions;  // of the last chunk
    std::string trailers;
    bool refused;
  };
  const Body bodies[] = {
      {"small extension and trailer", ";name=value", "", "X-Check: 1\r\n", false},
      {"4 KiB of extensions", ";" + std::string(4095, 'e'), "", "", false},
      {"5 KiB of extensions", ";" + std::string(5 * 1024, 'e'), "", "", true},
      {"5 KiB of extensions on the last chunk", "", ";" + std::string(5 * 1024, 'e'), "", true},
      {"12 KiB of trailers", "", "", trailer_lines(12, 1000), false},
      {"20 KiB of trailers", "", "", trailer_lines(20, 1000), true},
  };
  for (const RouteCase& route : kRoutes) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(route.name + ": " + body.name);
      RawConnection connection(server_->port());
      ASSERT_TRUE(connection.send(chunked_head(route) + kChunkSize + body.extensions + "\r\n" + kChunkData +
                                  "\r\n0" + body.last_extensions + "\r\n" + body.trailers + "\r\n"));
      HttpResponse answer = parsed_or_none(connection.read_until_close(10s));
      EXPECT_EQ(answer.status, body.refused ? 400u : route.answer);
      if (body.refused) {
        EXPECT_NE(answer.body.find("400 Bad Request"), std::string::npos) << answer.body;
      }
    }
  }
}

// --- Slow bodies ---------------------------------------------------------------------------------

// After the grace period a body must have averaged 1 KiB/s (the default floor) since it began: one
// that trickles, or stops, is answered 408 on every route; one slow but above the floor is taken.
TEST_F(HttpBounds, BodiesBelowTheRateFloorAreAnswered408) {
  start({{"PELK_UPLOAD_RATE_GRACE", "1"}});
  struct Pace {
    std::string name;
    std::size_t first_bytes;        // sent with the head
    std::size_t bytes_per_step;     // then this many every 300 ms
    bool refused;
  };
  constexpr std::size_t kBodySize = 4500;
  const Pace paces[] = {
      {"a byte every 300 ms", 10, 1, true},
      {"silent after the first bytes", 10, 0, true},
      {"3 KiB/s", 900, 900, false},
  };
  for (const RouteCase& route : kRoutes) {
    for (const Pace& pace : paces) {
      SCOPED_TRACE(route.name + ": " + pace.name);
      // A body the route takes when it arrives whole: padded JSON for the buffered route.
      std::string body = create_body("slow") + std::string(kBodySize - create_body("slow").size(), ' ');
      RawConnection connection(server_->port());
      const std::string head = route.request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(kBodySize) + "\r\n\r\n";
      const auto began = Clock::now();
      std::size_t sent = pace.first_bytes;
      ASSERT_TRUE(connection.send(head + body.substr(0, sent)));
      std::string received;
      while (received.empty() && Clock::now() - began < 8s) {
        received += connection.read_until_close(300ms);
        if (sent < kBodySize && pace.bytes_per_step > 0) {
          const std::size_t step = std::min(pace.bytes_per_step, kBodySize - sent);
          if (!connection.send(body.substr(sent, step))) break;
          sent += step;
        }
      }
      received += connection.read_until_close(5s);
      HttpResponse answer = parsed_or_none(received);
      if (pace.refused) {
        EXPECT_EQ(answer.status, 408u);
        EXPECT_LT(Clock::now() - began, 6s) << "the refusal came long after the floor was broken";
        EXPECT_LT(sent, kBodySize);
      } else {
        EXPECT_NE(answer.status, 408u);
        EXPECT_NE(answer.status, 0u);
        EXPECT_EQ(sent, kBodySize);
      }
    }
  }
}

// --- The connection cap --------------------------------------------------------------------------

// Sends `head`, then `step` every `interval` on each connection until stopped: by default one
// header byte every 300 ms, a header that never ends.
class HeaderTricklers {
 public:
  HeaderTricklers(std::uint16_t port, std::size_t count,
                  std::string head = "GET /packages/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", std::string step = "s",
                  std::chrono::milliseconds interval = 300ms) {
    for (std::size_t i = 0; i < count; ++i) {
      connections_.push_back(std::make_unique<RawConnection>(port));
      connections_.back()->send(head);
    }
    thread_ = std::thread([this, step = std::move(step), interval] {
      while (!stop_) {
        for (auto& connection : connections_) connection->send(step);
        std::this_thread::sleep_for(interval);
      }
    });
  }
  ~HeaderTricklers() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<RawConnection>> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With the cap filled many times over by clients that send nothing, or a header that never ends,
// a normal request is still answered soon: idle connections give way first, stalled ones next.
TEST_F(HttpBounds, ClientsAtTheConnectionCapAreServed) {
  start({{"PELK_MAX_CONNECTIONS", "20"}});
  struct Crowd {
    std::string name;
    std::size_t tricklers;
    std::size_t idle;
  };
  const Crowd crowds[] = {
      {"idle connections", 10, 200},
      {"stalled headers only", 40, 0},
  };
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    HeaderTricklers tricklers(server_->port(), crowd.tricklers);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < crowd.idle; ++i) idle.push_back(std::make_unique<RawConnection>(server_->port()));
    const auto began = Clock::now();
    HttpResponse answer = server_->request("GET", "/packages/", {}, {}, 30s);
    const auto waited = Clock::now() - began;
    EXPECT_EQ(answer.status, 200u);
    EXPECT_LT(waited, 5s) << "answered after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
}

// At the cap, answers whose clients read nothing give way a few seconds after the client last took
// a byte, long before the write timeout: a stored archive sent from its file, and a pack streamed
// as it is made. The archive is far larger than what the socket buffers of a client that reads
// nothing can hold.
TEST_F(HttpBounds, ClientsThatStopReadingGiveWayAtTheCap) {
  TempDir scratch;
  const fs::path tree = scratch.path() / "tree";
  fs::create_directories(tree);
  std::ofstream(tree / "Pelk.toml") << "name = \"" << kPackage << "\"\n";
  {
    std::ofstream blob(tree / "blob.bin", std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(8192);
    for (std::uint64_t written = 0; written < 32 * kMiB; written += block.size() * sizeof(std::uint64_t)) {
      for (auto& word : block) word = random();
      blob.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const fs::path archive = scratch.path() / "tree.tar.gz";
  const std::string pack = "tar -cf - -C '" + tree.string() + "' . | gzip -1 > '" + archive.string() + "'";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  std::string archive_bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    archive_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  struct Case {
    std::string name;
    std::string pull_cache;
  };
  const Case cases[] = {{"stored archive", "true"}, {"streamed pack", "false"}};
  constexpr std::size_t kCap = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"PELK_MAX_CONNECTIONS", std::to_string(kCap)}, {"PELK_PULL_CACHE", c.pull_cache}});
    std::ofstream(server_->data_dir() / "repos" / kPackage / "Package.toml") << "id = \"b-1\"\n";
    ASSERT_EQ(server_->request("POST", "/api/pkg/" + kPackage + "/push", archive_bytes).status, 200u);
    if (c.pull_cache == "true") {
      ASSERT_EQ(server_->get("/api/pkg/" + kPackage + "/pull").status, 200u);
    }

    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (std::size_t i = 0; i < kCap; ++i) {
      stalled.push_back(std::make_unique<RawConnection>(server_->port()));
      ASSERT_TRUE(stalled.back()->send("GET /api/pkg/" + kPackage + "/pull HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    std::this_thread::sleep_for(500ms);  // every answer under way, its socket buffers full
    const auto began = Clock::now();
    HttpResponse answer = server_->request("GET", "/healthz", {}, {}, 30s);
    const auto waited = Clock::now() - began;
    EXPECT_EQ(answer.status, 200u);
    // The default write timeout is 60 s; a stalled writer gives way after 3 s without progress.
    EXPECT_LT(waited, 8s) << "answered after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // The one that gave way is closed after what its socket buffers held; the oldest goes first.
    bool gave_way = false;
    for (std::size_t i = 0; i < stalled.size() && !gave_way; ++i) gave_way = stalled[i]->closed_by_peer_within(2s);
    EXPECT_TRUE(gave_way) << "no reader-less answer gave way";
    stalled.clear();
    server_.reset();
  }
}

// At the cap, filled by one address with requests whose bodies keep moving (no usual rule lets
// them give way), that address holds no more than max_connections_per_address: a newcomer from it
// is closed at once rather than left waiting in front of everyone else, and a client from another
// loopback address takes one of its slots. A trusted proxy's newcomer is not refused: it waits and
// is served once a slot frees.
TEST_F(HttpBounds, AtTheCapOneAddressHoldsNoMoreThanItsShare) {
  constexpr std::size_t kCap = 4;
  const std::string moving_body = "POST /api/pkg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\n";
  const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const Case cases[] = {
      {"a share of 2", {{"PELK_MAX_CONNECTIONS", std::to_string(kCap)}, {"PELK_MAX_CONNECTIONS_PER_ADDRESS", "2"}},
       false},
      {"127.0.0.1 a trusted proxy",
       {{"PELK_MAX_CONNECTIONS", std::to_string(kCap)},
        {"PELK_MAX_CONNECTIONS_PER_ADDRESS", "2"},
        {"PELK_TRUSTED_PROXIES", "[\"127.0.0.1\"]"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.env);
    auto crowd = std::make_unique<HeaderTricklers>(server_->port(), kCap, moving_body, std::string(500, ' '), 100ms);
    std::this_thread::sleep_for(500ms);  // every body under way

    RawConnection same(server_->port());
    ASSERT_TRUE(same.send(healthz));
    if (!c.trusted) {
      EXPECT_EQ(same.read_until_close(5s), "");
      EXPECT_TRUE(same.closed_by_peer_within(1s)) << "the newcomer of an address at its share was not closed";
      RawConnection other(server_->port(), "127.0.0.2");
      ASSERT_TRUE(other.connected());
      ASSERT_TRUE(other.send(healthz));
      EXPECT_EQ(parsed_or_none(other.read_until_close(10s)).status, 200u);
    } else {
      crowd.reset();  // the slots free
      EXPECT_EQ(parsed_or_none(same.read_until_close(10s)).status, 200u);
    }
    crowd.reset();
    server_.reset();
  }
}

// --- Upload slots --------------------------------------------------------------------------------

std::string push_head(std::uint64_t length, bool expect_continue) {
  return "POST /api/pkg/" + kPackage + "/push HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// With every upload slot taken, a further push is answered 503 with Retry-After before its body
// is asked for; once a slot is free again, pushes go through.
TEST_F(HttpBounds, PushesBeyondTheUploadSlotsAreAnswered503) {
  start({{"PELK_MAX_UPLOADS", "2"}});
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(holders.back()->send(push_head(kMiB, true)));
    // The interim answer comes once the upload has its slot and its file.
    std::string interim;
    for (auto until = Clock::now() + 10s; interim.find("\r\n\r\n") == std::string::npos && Clock::now() < until;) {
      interim += holders.back()->read_until_close(50ms);
    }
    ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
    ASSERT_TRUE(holders.back()->send(std::string(1000, 'h')));
  }

  RawConnection third(server_->port());
  ASSERT_TRUE(third.send(push_head(1000, true)));
  const std::string raw = third.read_until_close(10s);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 503 ")) << raw.substr(0, 200);
  HttpResponse refused = parsed_or_none(raw);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.header("retry-after"), "5");

  // A holder that goes away gives its slot back once its request has ended.
  holders.front()->close();
  HttpResponse later;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    later = server_->request("POST", "/api/pkg/" + kPackage + "/push", "not an archive");
    if (later.status != 503) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(later.status, 500u) << "the push did not get a slot back";  // its body is no archive
}

// --- Free space ----------------------------------------------------------------------------------

// The data directory on a 32 MiB tmpfs: a push whose declared length does not fit, with the margin
// (1% of this small file system), is answered 507 before its body is asked for; a chunked push is
// answered 507 once the free space is below the margin alone.
TEST_F(HttpBounds, PushesLargerThanTheFreeSpaceAreAnswered507) {
  TempDir scratch;
  TmpfsMount disk(scratch.path() / "disk", 32 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.failure() << "; the free-space test needs root";
  {
    ServerOptions options;
    options.data_dir = disk.path() / "data";
    fs::create_directories(*options.data_dir);
    server_ = std::make_unique<ServerProcess>(std::move(options));
  }
  ASSERT_EQ(server_->request("POST", "/api/pkg", create_body(kPackage)).status, 200u);
  auto free_bytes = [&] {
    struct statvfs status {};
    ::statvfs(disk.path().c_str(), &status);
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
  };

  struct Push {
    std::string name;
    std::string head;
    unsigned status;
  };
  const std::string chunked = "POST /api/pkg/" + kPackage +
                              "/push HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: "
                              "chunked\r\nExpect: 100-continue\r\n\r\n";
  auto attempt = [&](const Push& push) {
    SCOPED_TRACE(push.name);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.send(push.head));
    std::string raw = connection.read_until_close(300ms);
    if (raw.starts_with("HTTP/1.1 100 Continue\r\n")) {
      connection.send(push.head.find("chunked") != std::string::npos ? "3\r\nabc\r\n0\r\n\r\n" : "abc");
    }
    raw += connection.read_until_close(10s);
    HttpResponse answer = parsed_or_none(raw.substr(raw.starts_with("HTTP/1.1 100") ? raw.find("\r\n\r\n") + 4 : 0));
    EXPECT_EQ(answer.status, push.status) << raw.substr(0, 300);
    if (push.status == 507) {
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 507 ")) << "a body was asked for: " << raw.substr(0, 100);
      EXPECT_NE(answer.body.find("not enough free space"), std::string::npos) << answer.body;
    }
  };

  const std::uint64_t room = free_bytes();
  attempt({"declared larger than the disk", push_head(40 * kMiB, true), 507});
  attempt({"declared larger than the free space less the margin", push_head(room - 100 * 1024, true), 507});
  attempt({"declared within the free space", push_head(3, true), 500});  // "abc" is no archive
  attempt({"chunked with room", chunked, 500});

  // Fill the disk until less than the margin (about 328 KiB here) is left.
  {
    std::ofstream filler(disk.path() / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (free_bytes() > 200 * 1024 && filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      filler.flush();
    }
  }
  attempt({"chunked without room", chunked, 507});
  attempt({"declared without room", push_head(3, true), 507});
  fs::remove(disk.path() / "filler");
  attempt({"chunked with room again", chunked, 500});
  server_.reset();  // its open files would keep the mount busy
}

}  // namespace
}  // namespace pelk::test
