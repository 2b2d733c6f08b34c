// The real `pelk` bounded against a hostile or broken server written for the test (loopback
// only): archives past --max-size, answers longer than their Content-Length, answers past their caps, JSON that would exhaust a parser,
// servers that stall before or after the request is sent, and a connection that is never
// accepted. Each ends with the exit code of its kind and a message, never a hang or a crash.

#include "client/client_fixture.h"
#include "client/hostile_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kFailure = 1;

std::string chunked_answer(const std::string& headers, std::size_t chunks, std::size_t chunk_size) {
  std::string answer = "HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk_size);
  const std::string chunk = std::string(size_line) + std::string(chunk_size, 'x') + "\r\n";
  for (std::size_t i = 0; i < chunks; ++i) answer += chunk;
  return answer + "0\r\n\r\n";
}

const std::string kArchiveType = "Content-Type: application/octet-stream\r\nETag: \"v1\"\r\n";
const std::string kJsonType = "Content-Type: application/json\r\n";

struct BoundCase {
  const char* name;
  std::vector<std::string> arguments;
  HostileAnswer answer;
  int exit_code;
  std::string said;
};

TEST(ClientAgainstAHostileServer, EveryAnswerIsBounded) {
  const std::string nested(100'000, '[');
  std::string many_headers;
  for (int i = 0; i < 2048; ++i) many_headers += "X-Flood-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  const std::vector<BoundCase> cases = {
      {"an archive announced past --max-size", {"pull", "pkg", "--max-size", "4k"},
       {http_answer("200 OK", kArchiveType, std::string(5000, 'x'))}, kFailure, "larger than 4.0 KiB (--max-size)"},
      {"an archive longer than its Content-Length", {"pull", "pkg"},
       {"HTTP/1.1 200 OK\r\n" + kArchiveType + "Content-Length: 100\r\n\r\n" + std::string(5000, 'x')}, kFailure,
       "more than the 100 bytes it announced (Content-Length)"},
      {"an answer longer than its Content-Length", {"info", "pkg"},
       {"HTTP/1.1 200 OK\r\n" + kJsonType + "Content-Length: 2\r\n\r\n[]" + std::string(5000, ' ')}, kNetwork,
       "past the 2 bytes its Content-Length announced"},
      {"a chunked archive that grows past --max-size", {"pull", "pkg", "--max-size", "64k"},
       {chunked_answer(kArchiveType, 200, 1000)}, kFailure, "larger than 64.0 KiB (--max-size)"},
      {"a package list of 17 MiB", {"list"}, {chunked_answer(kJsonType, 17 * 1024, 1024)}, kFailure,
       "sent too much"},
      {"headers without end", {"list"}, {"HTTP/1.1 200 OK\r\n" + many_headers + "\r\n"}, kFailure,
       "headers passed 256 KiB"},
      {"a header line without end", {"list"},
       {"HTTP/1.1 200 OK\r\nX-Flood: " + std::string(2 << 20, 'h') + "\r\n\r\n"}, kFailure,
       "longer than 100 KiB"},
      {"JSON nested 100000 deep", {"list"}, {http_answer("200 OK", kJsonType, nested)}, kRefused, "not JSON"},
      {"info of the wrong shape", {"info", "pkg"}, {http_answer("200 OK", kJsonType, "{\"a\":[1,{\"b\":null}]}")},
       kRefused, "is not [PackageMeta, PelkConfig]"},
      {"a list of the wrong shape", {"list"}, {http_answer("200 OK", kJsonType, "{\"name\":1}")}, kRefused,
       "not an array"},
      {"a version list of 17 MiB", {"versions", "pkg"}, {chunked_answer(kJsonType, 17 * 1024, 1024)}, kFailure,
       "sent too much"},
      {"a manifest of 17 MiB", {"diff", "pkg", std::string(64, 'a'), std::string(64, 'b')},
       {chunked_answer(kJsonType, 17 * 1024, 1024)}, kFailure, "sent too much"},
      {"a version list of the wrong shape", {"versions", "pkg"}, {http_answer("200 OK", kJsonType, "[{\"id\":1}]")},
       kRefused, "no id of 64 hexadecimal digits"},
      {"a manifest that is not the version's", {"diff", "pkg", std::string(64, 'a'), std::string(64, 'b')},
       {http_answer("200 OK", "Content-Type: text/plain\r\n", "pelk-manifest 1\n")}, kRefused,
       "is not the version's own (its SHA-256 is not the id)"},
      {"headers, then silence", {"--timeout", "1", "list"},
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[", true}, kNetwork, "no byte moved for 1 s"},
      {"a connection accepted and never answered", {"--timeout", "1", "info", "pkg"}, {"", true}, kNetwork,
       "no byte moved for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    HostileServer server([&c](const std::string&) { return c.answer; });
    std::vector<std::string> arguments = {"--url", server.url()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ClientOptions options;
    options.working_dir = work.path();
    ClientResult result = run_client(arguments, options);
    EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
    EXPECT_THAT(result.err, HasSubstr(c.said)) << describe(result);
    EXPECT_FALSE(fs::exists(work.path() / "pkg.part")) << "a refused archive was kept";
    EXPECT_FALSE(fs::exists(work.path() / "pkg"));
  }
}

// The server takes the whole push and never answers: first without a word (libcurl waits a second
// for a "100 Continue" that does not come, then sends the body), then after a "100 Continue".
TEST(ClientAgainstAHostileServer, APushToAServerThatNeverAnswersEnds) {
  TempDir work;
  write_tree(work.path() / "pkg", {{"Pelk.toml", file_entry("name = \"pkg\"\n")}, {"a.txt", file_entry("a")}});
  for (const std::string& said : {std::string(), std::string("HTTP/1.1 100 Continue\r\n\r\n")}) {
    SCOPED_TRACE(said.empty() ? "silent" : "100 Continue");
    HostileServer server([&said](const std::string&) { return HostileAnswer{said, true, false}; });
    ClientOptions options;
    options.working_dir = work.path();
    ClientResult result =
        run_client({"--url", server.url(), "--timeout", "5", "push", "pkg", "--answer-timeout", "1"}, options);
    EXPECT_EQ(result.exit_code, kNetwork) << describe(result);
    EXPECT_THAT(result.err, HasSubstr("no answer 1 s after the whole request was sent (--answer-timeout)"));
    EXPECT_EQ(server.requests(), 1);
  }
}

// An ETag goes back to the server with the next pull (If-Range): one with a control character in
// it is not kept, so a cut download of it starts over rather than sending the server's bytes on.
TEST(ClientAgainstAHostileServer, AnETagWithControlCharactersIsNotSentBack) {
  TempDir work;
  std::vector<std::string> heads;
  HostileServer server([&heads](const std::string& head) {
    if (asks_for_versions(head)) return no_versions_answer();
    heads.push_back(head);
    return HostileAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"v1\"\rX-Injected: 1\r\n"
                         "Content-Length: 100000\r\n\r\n" + std::string(1000, 'x'),
                         true};
  });
  ClientOptions options;
  options.working_dir = work.path();
  for (int pull = 0; pull < 2; ++pull) {
    ClientResult result = run_client({"--url", server.url(), "--timeout", "1", "pull", "pkg"}, options);
    EXPECT_EQ(result.exit_code, kNetwork) << describe(result);
  }
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[1], Not(HasSubstr("X-Injected")));
  EXPECT_THAT(heads[1], Not(HasSubstr("If-Range")));
}

// A listener whose queue is full: the kernel drops further connection attempts, so they hang.
TEST(ClientAgainstAHostileServer, AConnectionNeverAcceptedTimesOut) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ClientResult result = run_client({"--url", url, "--connect-timeout", "1", "list"});
  EXPECT_EQ(result.exit_code, kNetwork) << describe(result);
  EXPECT_THAT(result.err, HasSubstr("within 1 s (--connect-timeout)"));
  for (int filler : fillers) ::close(filler);
  ::close(listener);
}

TEST(ClientCommandLine, RatesAndSizesThatCannotBeHeldAreRefused) {
  for (const char* rate : {"99999999999999999999", "9000000000G", "0", "1x", "-5", "k", "8589934592G"}) {
    ClientResult result = run_client({"--url", "http://127.0.0.1:1", "pull", "pkg", "--limit-rate", rate});
    EXPECT_EQ(result.exit_code, kUsage) << rate << "\n" << describe(result);
    EXPECT_THAT(result.err, HasSubstr("--limit-rate takes a number")) << rate;
  }
  ClientResult size = run_client({"--url", "http://127.0.0.1:1", "pull", "pkg", "--max-size", "16777216T"});
  EXPECT_EQ(size.exit_code, kUsage) << describe(size);
  // Numbers that fit go on to the network (and find no server).
  ClientResult fits = run_client({"--url", "http://127.0.0.1:1", "pull", "pkg", "--limit-rate", "8589934591G"});
  EXPECT_EQ(fits.exit_code, kNetwork) << describe(fits);
}

}  // namespace
}  // namespace pelk::test
