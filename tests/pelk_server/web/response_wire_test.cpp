// What the framework puts on the wire for streamed, file and string bodies: framing, broken
// transfers, producers stopped by clients that leave, the progress timeout, HEAD, and conditional
// and partial file answers. Real sessions on a loopback socket (loopback_server.h).

#include "pelk_server/web/loopback_server.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace pelk::web::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes whose position shows in their value (251 is prime: a shifted slice never matches).
std::string patterned(std::size_t size, std::size_t from = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((from + i) % 251);
  return bytes;
}

Route get_route(std::string pattern, Handler handler, bool blocking = false) {
  Route route;
  route.name = pattern.substr(1);
  route.method = http::verb::get;
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  route.blocking = blocking;
  return route;
}

Route small_route() {
  return get_route("/small", [](RequestContext&) -> Outcome { return Response::text("ok"); });
}

// Writes `total` patterned bytes in pieces of varying size; stops when the stream says so.
std::error_code write_patterned(BodyStream& stream, std::size_t total) {
  const std::size_t pieces[] = {1, 4095, 300000, 17, 65536, 129};
  std::size_t written = 0;
  for (std::size_t i = 0; written < total; ++i) {
    std::size_t size = std::min(pieces[i % std::size(pieces)], total - written);
    std::string piece = patterned(size, written);
    if (!stream.write(piece.data(), piece.size())) return std::make_error_code(std::errc::connection_aborted);
    written += size;
  }
  return {};
}

Response streamed(std::size_t total, std::optional<std::uint64_t> declared) {
  Response response;
  response.content_type = "application/octet-stream";
  response.content_length = declared;
  response.stream = [total](BodyStream& stream) { return write_patterned(stream, total); };
  return response;
}

std::string request(std::string target, std::string version = "1.1", std::string extra = {}) {
  return "GET " + target + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

TEST(StreamedBody, ArrivesWholeInEachFraming) {
  static constexpr std::size_t kTotal = 700 * 1000;
  Router router;
  router.add(get_route("/unknown-length", [](RequestContext&) -> Outcome { return streamed(kTotal, std::nullopt); }));
  router.add(get_route("/known-length", [](RequestContext&) -> Outcome { return streamed(kTotal, kTotal); }));
  router.add(small_route());
  LoopbackServer server(std::move(router));

  struct Case {
    std::string target;
    std::string version;
    std::string framing_header;  // the header that frames the body
    std::string framing_value;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"/unknown-length", "1.1", "transfer-encoding", "chunked", true},
      {"/known-length", "1.1", "content-length", std::to_string(kTotal), true},
      {"/unknown-length", "1.0", "", "", false},  // delimited by the close
      {"/known-length", "1.0", "content-length", std::to_string(kTotal), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " HTTP/" + c.version);
    LoopbackClient client(server.port());
    client.send(request(c.target, c.version));
    ReceivedAnswer answer = client.read_answer();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body == patterned(kTotal)) << "received " << answer.body.size() << " bytes";
    EXPECT_EQ(answer.header("content-type"), "application/octet-stream");
    if (c.framing_header.empty()) {
      EXPECT_FALSE(answer.has_header("content-length"));
      EXPECT_FALSE(answer.has_header("transfer-encoding"));
    } else {
      EXPECT_EQ(answer.header(c.framing_header), c.framing_value);
    }
    if (c.reusable) {
      // The body ended exactly where its framing said: the next answer follows on the same connection.
      client.send(request("/small"));
      ReceivedAnswer next = client.read_answer();
      EXPECT_EQ(next.status, 200u);
      EXPECT_EQ(next.body, "ok");
    } else {
      EXPECT_TRUE(client.closed_within(2s));
    }
  }
}

TEST(StreamedBody, AFailureAfterTheHeadBreaksTheTransfer) {
  static constexpr std::size_t kWritten = 300 * 1000;
  struct Case {
    std::string name;
    std::string version;
    std::optional<std::uint64_t> declared;
    std::function<std::error_code(BodyStream&)> producer;
    bool reset;  // the framing cannot show the break: the connection is reset
  };
  auto fail_after_some = [](BodyStream& stream) {
    (void)write_patterned(stream, kWritten);
    return std::make_error_code(std::errc::io_error);
  };
  const std::vector<Case> cases = {
      {"error, chunked", "1.1", std::nullopt, fail_after_some, false},
      {"error, declared length", "1.1", 1000 * 1000, fail_after_some, false},
      {"error, delimited by the close", "1.0", std::nullopt, fail_after_some, true},
      {"success short of the declared length", "1.1", 1000 * 1000,
       [](BodyStream& stream) { return write_patterned(stream, kWritten); }, false},
      {"more than the declared length", "1.1", 100 * 1000,
       [](BodyStream& stream) { return write_patterned(stream, kWritten); }, false},
      {"exception", "1.1", std::nullopt,
       [](BodyStream& stream) -> std::error_code {
         (void)write_patterned(stream, kWritten);
         throw std::runtime_error("disk on fire");
       },
       false},
  };
  Router router;
  std::size_t index = 0;
  for (const Case& c : cases) {
    router.add(get_route("/case" + std::to_string(index++), [&c](RequestContext&) -> Outcome {
      Response response;
      response.content_length = c.declared;
      response.stream = c.producer;
      return response;
    }));
  }
  LoopbackServer server(std::move(router));
  index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(server.port());
    client.send(request("/case" + std::to_string(index++), c.version));
    ReceivedAnswer answer = client.read_answer();
    EXPECT_FALSE(answer.complete);
    EXPECT_LE(answer.body.size(), c.declared.value_or(kWritten));
    EXPECT_TRUE(answer.body == patterned(answer.body.size())) << "the bytes that came are the right ones";
    if (c.reset) {
      EXPECT_TRUE(answer.reset);
    }
    EXPECT_TRUE(client.closed_within(2s));
  }
}

// Records when a producer returned and whether it had been told to stop.
struct ProducerWatch {
  std::atomic<bool> started{false};
  std::promise<bool> stopped;  // cancelled() when it returned
};

TEST(StreamedBody, AClientThatLeavesStopsTheProducer) {
  struct Case {
    std::string name;
    bool busy_elsewhere;  // the producer waits on its own work instead of writing
  };
  const std::vector<Case> cases = {{"writing", false}, {"busy elsewhere", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch = std::make_shared<ProducerWatch>();
    Router router;
    router.add(get_route("/endless", [watch, busy = c.busy_elsewhere](RequestContext&) -> Outcome {
      Response response;
      response.stream = [watch, busy](BodyStream& stream) -> std::error_code {
        watch->started = true;
        // More than the client's first read takes: it leaves with bytes unread, as a client
        // interrupted mid-download does, and the connection is reset. Little enough for the
        // kernel's buffers: the busy producer's connection has nothing left to write.
        const std::string piece = patterned(200 * 1000);
        const auto give_up = Clock::now() + 20s;
        bool first = true;
        while (Clock::now() < give_up) {
          if (busy && !first) {
            // Compressing, say: only the flag can tell it to stop.
            if (stream.cancelled()) break;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          first = false;
          if (!stream.write(piece.data(), piece.size())) break;
        }
        watch->stopped.set_value(stream.cancelled());
        return {};
      };
      return response;
    }));
    LoopbackServer server(std::move(router));
    auto stopped = watch->stopped.get_future();
    {
      LoopbackClient client(server.port());
      client.send(request("/endless"));
      // Some bytes arrive, the rest stays unread when the client goes.
      EXPECT_EQ(client.read_bytes(100).size(), 100u);
      if (c.busy_elsewhere) std::this_thread::sleep_for(200ms);  // the connection waits on the producer
    }
    ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready) << "the producer still runs";
    EXPECT_TRUE(stopped.get());
    const auto deadline = Clock::now() + 3s;
    while (server.connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.connections(), 0u);
  }
}

TEST(StreamedBody, AShutdownStopsAProducerBusyElsewhere) {
  auto watch = std::make_shared<ProducerWatch>();
  auto stopped = watch->stopped.get_future();
  Router router;
  router.add(get_route("/busy", [watch](RequestContext&) -> Outcome {
    Response response;
    response.stream = [watch](BodyStream& stream) -> std::error_code {
      watch->started = true;
      const auto give_up = Clock::now() + 20s;
      while (!stream.cancelled() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      watch->stopped.set_value(stream.cancelled());
      return {};
    };
    return response;
  }));
  auto server = std::make_unique<LoopbackServer>(std::move(router));
  LoopbackClient client(server->port());
  client.send(request("/busy"));
  EXPECT_EQ(client.read_answer(false, std::nullopt, 200ms).status, 200u);  // the head came
  ASSERT_TRUE(watch->started);
  const auto start = Clock::now();
  server.reset();  // closes every connection, as the server's shutdown does after its grace
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

// One route per kind of body, each `size` patterned bytes.
Router body_kinds_router(std::size_t size, const pelk::test::TempDir& dir,
                         std::shared_ptr<std::promise<bool>> stream_stopped = nullptr) {
  const auto file_path = dir.write("body.bin", patterned(size));
  Router router;
  router.add(get_route("/string", [size](RequestContext&) -> Outcome {
    Response response;
    response.body = patterned(size);
    return response;
  }));
  router.add(get_route("/file", [file_path](RequestContext&) -> Outcome {
    Response response;
    response.file = std::make_shared<http::file_body::value_type>();
    boost::beast::error_code ec;
    response.file->open(file_path.c_str(), boost::beast::file_mode::scan, ec);
    if (ec) return Forward{http::status::internal_server_error};
    return response;
  }));
  router.add(get_route("/stream", [size, stream_stopped](RequestContext&) -> Outcome {
    Response response;
    response.stream = [size, stream_stopped](BodyStream& stream) {
      std::error_code result = write_patterned(stream, size);
      if (stream_stopped) stream_stopped->set_value(stream.cancelled());
      return result;
    };
    return response;
  }));
  return router;
}

ServerOptions short_write_timeout() {
  ServerOptions options;
  options.write_timeout = 1s;
  return options;
}

// Small kernel buffers on both ends, so that the timeout sees what the client does.
constexpr int kSocketBuffer = 16 * 1024;

TEST(ProgressTimeout, ASlowReaderIsServedToTheEnd) {
  // At 200 KB/s this takes three times the write timeout; the kernel buffers hold a fraction of it.
  static constexpr std::size_t kSize = 600 * 1000;
  pelk::test::TempDir dir;
  LoopbackServer server(body_kinds_router(kSize, dir), short_write_timeout(), kSocketBuffer);
  const std::vector<std::string> targets = {"/string", "/file", "/stream"};
  std::vector<std::future<ReceivedAnswer>> answers;
  const auto start = Clock::now();
  for (const std::string& target : targets) {
    answers.push_back(std::async(std::launch::async, [&server, target] {
      LoopbackClient client(server.port(), kSocketBuffer);
      client.send(request(target));
      return client.read_answer(false, 200 * 1000);
    }));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    ReceivedAnswer answer = answers[i].get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body == patterned(kSize)) << "received " << answer.body.size() << " bytes";
  }
  // The test is only worth something if the reading outlasted the timeout.
  EXPECT_GT(Clock::now() - start, 2s);
}

TEST(ProgressTimeout, AStalledReaderIsCutAfterTheWriteTimeout) {
  static constexpr std::size_t kSize = 8 * 1000 * 1000;
  pelk::test::TempDir dir;
  auto stream_stopped = std::make_shared<std::promise<bool>>();
  auto stream_result = stream_stopped->get_future();
  LoopbackServer server(body_kinds_router(kSize, dir, stream_stopped), short_write_timeout(), kSocketBuffer);
  const std::vector<std::string> targets = {"/string", "/file", "/stream"};
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (const std::string& target : targets) {
    clients.push_back(std::make_unique<LoopbackClient>(server.port(), kSocketBuffer));
    clients.back()->send(request(target));
  }
  // The clients take nothing for well over the timeout.
  ASSERT_EQ(stream_result.wait_for(4s), std::future_status::ready) << "the stalled stream's producer still runs";
  EXPECT_TRUE(stream_result.get());
  // The other answers began a little later; a client that reads before its timeout passed is served.
  std::this_thread::sleep_for(1500ms);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    ReceivedAnswer answer = clients[i]->read_answer(false, std::nullopt, 3s);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_FALSE(answer.complete);
    EXPECT_LT(answer.body.size(), kSize);
  }
  const auto deadline = Clock::now() + 3s;
  while (server.connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.connections(), 0u);
}

TEST(Head, SendsTheHeadAloneAndRunsNoProducer) {
  std::atomic<int> producers_run{0};
  std::atomic<int> head_only_seen{0};
  Router router;
  for (bool known : {false, true}) {
    router.add(get_route(known ? "/known" : "/unknown", [&, known](RequestContext& context) -> Outcome {
      if (context.head_only) ++head_only_seen;
      Response response;
      if (known) response.content_length = 5;
      response.stream = [&producers_run](BodyStream& stream) {
        ++producers_run;
        return stream.write("hello", 5) ? std::error_code{} : std::make_error_code(std::errc::io_error);
      };
      return response;
    }));
  }
  router.add(small_route());
  LoopbackServer server(std::move(router));
  LoopbackClient client(server.port());
  struct Case {
    std::string target;
    std::string header;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{{"/known", "content-length", "5"}, {"/unknown", "transfer-encoding", "chunked"}}) {
    SCOPED_TRACE(c.target);
    client.send("HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ReceivedAnswer head = client.read_answer(true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header(c.header), c.value);
    // Nothing but the head came: the next answer on the connection is read cleanly.
    client.send(request("/small"));
    EXPECT_EQ(client.read_answer().body, "ok");
  }
  EXPECT_EQ(producers_run, 0);
  EXPECT_EQ(head_only_seen, 2);
  // A GET runs the producer and is not head-only.
  client.send(request("/known"));
  EXPECT_EQ(client.read_answer().body, "hello");
  EXPECT_EQ(producers_run, 1);
  EXPECT_EQ(head_only_seen, 2);
}

// The answer of the file at `path`, tagged "f1" (ranges are answered for tagged files), or 500
// when it does not open. `cut_to`: the file is cut to that length once it is open, as another
// process might cut it.
Outcome tagged_file_answer(const std::filesystem::path& path, std::optional<off_t> cut_to = std::nullopt) {
  Response response;
  response.content_type = "application/octet-stream";
  response.headers.set(http::field::etag, "\"f1\"");
  response.file = std::make_shared<http::file_body::value_type>();
  boost::beast::error_code ec;
  response.file->open(path.c_str(), boost::beast::file_mode::scan, ec);
  if (ec || (cut_to && ::truncate(path.c_str(), *cut_to) != 0)) return Forward{http::status::internal_server_error};
  return response;
}

TEST(FileAnswer, ConditionalAndPartialOnOneConnection) {
  static constexpr std::size_t kSize = 100 * 1000;
  const std::string content = patterned(kSize);
  pelk::test::TempDir dir;
  const auto file_path = dir.write("tagged.bin", content);
  Router router;
  router.add(get_route("/tagged", [file_path](RequestContext&) { return tagged_file_answer(file_path); }));
  LoopbackServer server(std::move(router));

  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    unsigned status;
    std::string body;
    std::string content_range;
    std::string content_length;
  };
  const std::string size = std::to_string(kSize);
  const std::vector<Case> cases = {
      {"whole", "GET", "", 200, content, "", size},
      {"range", "GET", "Range: bytes=1000-1999\r\n", 206, content.substr(1000, 1000), "bytes 1000-1999/" + size,
       "1000"},
      {"suffix", "GET", "Range: bytes=-10\r\n", 206, content.substr(kSize - 10), "bytes 99990-99999/" + size, "10"},
      {"open end", "GET", "Range: bytes=99000-\r\n", 206, content.substr(99000), "bytes 99000-99999/" + size,
       "1000"},
      {"past the end", "GET", "Range: bytes=100000-\r\n", 416, "", "bytes */" + size, "0"},
      {"malformed", "GET", "Range: bytes=9-1\r\n", 200, content, "", size},
      {"several ranges", "GET", "Range: bytes=0-1,5-6\r\n", 200, content, "", size},
      {"if-range other", "GET", "Range: bytes=0-9\r\nIf-Range: \"f0\"\r\n", 200, content, "", size},
      {"if-range same", "GET", "Range: bytes=0-9\r\nIf-Range: \"f1\"\r\n", 206, content.substr(0, 10),
       "bytes 0-9/" + size, "10"},
      {"not modified", "GET", "If-None-Match: \"x\", \"f1\"\r\n", 304, "", "", ""},
      {"modified", "GET", "If-None-Match: \"f0\"\r\n", 200, content, "", size},
      {"head with range", "HEAD", "Range: bytes=0-9\r\n", 200, "", "", size},
  };
  LoopbackClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.method + " /tagged HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    ReceivedAnswer answer = client.read_answer(c.method == "HEAD");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body == c.body) << "received " << answer.body.size() << " bytes";
    EXPECT_EQ(answer.header("content-range"), c.content_range);
    EXPECT_EQ(answer.header("content-length"), c.content_length);
    EXPECT_EQ(answer.header("etag"), "\"f1\"");
    if (c.status != 304) {
      EXPECT_EQ(answer.header("accept-ranges"), "bytes");
    }
  }
}

// A file answer leaves in pieces read from the file, the head with the first: ranges that start,
// end or lie inside a piece, and an empty file, arrive exactly, one after another on one
// connection whose small kernel buffers cut the writes short.
TEST(FileAnswer, RangesAcrossThePiecesOfALargeFile) {
  static constexpr std::size_t kSize = 700 * 1000;  // five and a bit pieces of 128 KiB
  static constexpr std::size_t kPiece = 128 * 1024;
  const std::string content = patterned(kSize);
  pelk::test::TempDir dir;
  const auto large = dir.write("large.bin", content);
  const auto empty = dir.write("empty.bin", "");
  Router router;
  for (const auto& [target, path] : {std::pair{std::string("/large"), large}, std::pair{std::string("/empty"), empty}}) {
    router.add(get_route(target, [path](RequestContext&) { return tagged_file_answer(path); }));
  }
  LoopbackServer server(std::move(router), {}, kSocketBuffer);

  struct Case {
    std::string target;
    std::size_t first;
    std::size_t last;  // inclusive; first > last: no Range header
  };
  const std::vector<Case> cases = {
      {"/large", 1, 0},
      {"/large", kPiece - 10, 2 * kPiece + 9},  // across two boundaries
      {"/large", kPiece, kPiece},               // the first byte of the second piece
      {"/large", 3 * kPiece + 5, kSize - 1},    // from inside a piece to the end
      {"/empty", 1, 0},
      {"/large", 0, kPiece - 1},                // exactly the first piece
  };
  LoopbackClient client(server.port(), kSocketBuffer);
  for (const Case& c : cases) {
    const bool ranged = c.first <= c.last;
    SCOPED_TRACE(c.target + (ranged ? " " + std::to_string(c.first) + "-" + std::to_string(c.last) : ""));
    client.send(request(c.target, "1.1",
                        ranged ? "Range: bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last) + "\r\n" : ""));
    ReceivedAnswer answer = client.read_answer();
    const std::string whole = c.target == "/large" ? content : "";
    const std::string expected = ranged ? whole.substr(c.first, c.last - c.first + 1) : whole;
    EXPECT_EQ(answer.status, ranged ? 206u : 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body == expected) << "received " << answer.body.size() << " of " << expected.size() << " bytes";
  }
}

// Answers of one network thread share its piece buffer, each between its waits for the socket:
// slow readers of different files, served at once, each get their own file's bytes.
TEST(FileAnswer, SlowReadersOnOneThreadEachGetTheirOwnFile) {
  static constexpr std::size_t kSize = 600 * 1000;
  static constexpr std::size_t kReaders = 4;
  pelk::test::TempDir dir;
  Router router;
  for (std::size_t i = 0; i < kReaders; ++i) {
    // A different offset into the pattern per file: no file's bytes stand for another's.
    const auto path = dir.write("file-" + std::to_string(i) + ".bin", patterned(kSize, 37 * (i + 1)));
    router.add(get_route("/file-" + std::to_string(i), [path](RequestContext&) { return tagged_file_answer(path); }));
  }
  LoopbackServer server(std::move(router), {}, kSocketBuffer);
  std::vector<std::future<ReceivedAnswer>> answers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    answers.push_back(std::async(std::launch::async, [&server, i] {
      LoopbackClient client(server.port(), kSocketBuffer);
      client.send(request("/file-" + std::to_string(i)));
      return client.read_answer(false, 2 * 1000 * 1000);
    }));
  }
  for (std::size_t i = 0; i < kReaders; ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    ReceivedAnswer answer = answers[i].get();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.complete);
    EXPECT_TRUE(answer.body == patterned(kSize, 37 * (i + 1))) << "received " << answer.body.size() << " bytes";
  }
}

// A file that is cut shorter after its answer began breaks the transfer: the client gets less
// than the declared length, every byte of it the file's, and the connection ends.
TEST(FileAnswer, AFileCutShorterBreaksTheTransfer) {
  static constexpr std::size_t kSize = 700 * 1000;
  static constexpr std::size_t kKept = 200 * 1000;
  const std::string content = patterned(kSize);
  pelk::test::TempDir dir;
  const auto path = dir.write("shrinking.bin", content);
  Router router;
  router.add(get_route("/shrinking", [path](RequestContext&) { return tagged_file_answer(path, kKept); }));
  LoopbackServer server(std::move(router));
  LoopbackClient client(server.port());
  client.send(request("/shrinking"));
  ReceivedAnswer answer = client.read_answer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-length"), std::to_string(kSize));
  EXPECT_FALSE(answer.complete);
  EXPECT_LE(answer.body.size(), kKept);
  EXPECT_TRUE(answer.body == content.substr(0, answer.body.size()));
  EXPECT_TRUE(client.closed_within(3s));
}

}  // namespace
}  // namespace pelk::web::test
