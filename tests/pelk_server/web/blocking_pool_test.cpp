// A job that throws on the blocking pool ends its own request, never a pool thread or the process:
// the pool alone, and a real session whose upload opener or handler throws.

#include "web/blocking_pool.h"

#include "pelk_server/web/loopback_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelk::web::test {
namespace {

namespace asio = boost::asio;

// Runs `job` through run_blocking on `pool` from a coroutine and returns what the coroutine got.
template <class Job>
auto run_on_pool(BlockingPool& pool, Job job) {
  asio::io_context io;
  auto result = asio::co_spawn(io, run_blocking(pool, std::move(job)), asio::use_future);
  io.run();
  return result.get();
}

TEST(BlockingPool, JobThatThrowsGivesAnErrorValueAndThePoolGoesOn) {
  BlockingPool pool(1);  // one thread: had it died, the jobs after the throwing one would never run
  struct Case {
    std::string name;
    std::function<int()> job;
    std::string what;  // expected message; empty for an exception of no std type
  };
  const std::vector<Case> cases = {
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"runtime_error", []() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"not a std::exception", []() -> int { throw 42; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = run_on_pool(pool, c.job);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().what, c.what);
    auto next = run_on_pool(pool, [] { return 7; });
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, 7);
  }
}

TEST(BlockingPool, PostedJobThatThrowsLeavesTheThreadRunning) {
  BlockingPool pool(1);
  std::promise<void> ran;
  pool.post([] { throw std::bad_alloc(); });
  pool.post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A streamed route whose opener throws, and a blocking handler that throws bad_alloc: each request
// is answered 500, and the server goes on serving.
TEST(BlockingPool, RequestWhoseJobThrowsIsAnswered500) {
  Router router;
  Route upload;
  upload.name = "throwing_upload";
  upload.method = http::verb::post;
  upload.pattern = "/upload";
  upload.body = BodyMode::streamed;
  upload.stream_limit = 1024;
  upload.open_upload = [](const RequestHeader&, const RouteParams&)
      -> std::variant<std::unique_ptr<UploadSink>, Outcome> { throw std::bad_alloc(); };
  upload.handler = [](RequestContext&) -> Outcome { return Response::text("unreachable"); };
  router.add(std::move(upload));
  Route handler;
  handler.name = "throwing_handler";
  handler.pattern = "/handler";
  handler.handler = [](RequestContext&) -> Outcome { throw std::bad_alloc(); };
  router.add(std::move(handler));
  Route fine;
  fine.name = "fine";
  fine.pattern = "/fine";
  fine.handler = [](RequestContext&) -> Outcome { return Response::text("still here"); };
  router.add(std::move(fine));
  LoopbackServer server(std::move(router));

  const std::string requests[] = {
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
      "GET /handler HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    LoopbackClient client(server.port());
    client.send(request);
    EXPECT_EQ(client.read_answer().status, 500u);
  }
  LoopbackClient client(server.port());
  client.send("GET /fine HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ReceivedAnswer answer = client.read_answer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "still here");
}

}  // namespace
}  // namespace pelk::web::test
