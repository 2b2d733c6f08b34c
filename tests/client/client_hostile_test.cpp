// The real `pelk` against a hostile server written for the test (loopback only): whatever the
// server puts in names, descriptions, error bodies and headers reaches the terminal with its
// control characters made visible, and HTML error pages are reduced to their title or text.

#include "client/client_fixture.h"
#include "client/hostile_server.h"
#include "server/token_digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace pelk::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The escape sequences of the complaint: retitle the window, clear the screen, a forged row.
const std::string kHostileText = "evil\x1b]0;owned\x07\x1b[2J\r\nforged-row ok";
// A C1 control (CSI, U+009B) and a right-to-left override (U+202E) in UTF-8.
const std::string kC1AndBidi = "c1\xc2\x9b" "31m bidi\xe2\x80\xae" "txt.exe";

// Nothing in `text` that a terminal would act on: no C0 control but the newline, no DEL, no C1
// control, no direction override.
::testing::AssertionResult inert_on_a_terminal(const std::string& text) {
  // Bytes are walked one at a time, and the two multi-byte patterns are tested from their first
  // byte, so the position reported is where the sequence starts.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, and the test below would take
    // ordinary UTF-8 text for C0 controls.
    auto c = static_cast<unsigned char>(text[i]);
    // A newline passes because the client's own output has lines. A forged one is therefore not
    // caught here; the expected texts and line counts of the tests do that.
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      return ::testing::AssertionFailure() << "raw control byte " << int(c) << " at " << i << " in: " << text;
    }
    // UTF-8 writes U+0080 to U+009F as 0xc2 followed by the same byte value, so U+009B is c2 9b. A
    // no-break space, c2 a0, lies outside the range and passes. The length test comes first so
    // that a trailing 0xc2 reads nothing past the end.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return ::testing::AssertionFailure() << "raw C1 control at " << i << " in: " << text;
    }
    // These three bytes are U+202E. Near the end compare takes only the bytes that remain, which
    // then cannot be equal.
    if (text.compare(i, 3, "\xe2\x80\xae") == 0) {
      return ::testing::AssertionFailure() << "raw direction override at " << i << " in: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// Serializing escapes the control characters, so the document stays valid JSON and the client gets
// the raw bytes back only after parsing it.
std::string quoted(const std::string& text) { return boost::json::serialize(boost::json::string(text)); }

std::string json_answer(const std::string& body) {
  return http_answer("200 OK", "Content-Type: application/json\r\n", body);
}

// An array of one package. Only the name and the description vary, so whatever else is in the
// output comes from harmless fields.
std::string list_document(const std::string& name, const std::string& description) {
  return "[{\"name\":" + quoted(name) + ",\"config_name\":null,\"description\":" + quoted(description) +
         ",\"latest_build_status\":\"ok\",\"latest_build_date\":\"2026-01-01\"}]";
}

// The array holds a build first and the package's description second. The binary's name is hostile
// whatever the arguments are, so a nested field is covered as well.
std::string info_document(const std::string& name, const std::string& description) {
  return "[{\"id\":\"x-1\",\"latest_build_date\":null,\"latest_build_status\":null,\"latest_build_id\":null},"
         "{\"name\":" + quoted(name) + ",\"description\":" + quoted(description) +
         ",\"remote_url\":null,\"binaries\":[{\"name\":" + quoted(kHostileText) + ",\"path\":\"p\"}]}]";
}

// The escape byte sits in the title, the part the client keeps, so reducing the page is not
// enough: the title has to be made visible too.
const std::string kHtmlPage =
    "<!DOCTYPE html><html><head><title>502 Bad \x1b[31mGateway</title><style>p{}</style></head>"
    "<body><h1>Bad Gateway</h1><script>alert(1)</script><p>upstream &amp; down</p></body></html>";
// With no title the client falls back to the text. The line break and indentation inside h1 must
// shrink to one space, the entities must be decoded, and the script's content must be dropped.
const std::string kHtmlWithoutTitle =
    "<html><body><h1>Service\r\n  Unavailable</h1><script>document.write('x')</script>"
    "<p>try &lt;later&gt;</p></body></html>";

// The id has the 64 hex digits of a SHA-256 digest. The time is always hostile, so a case needs to
// choose only the pusher.
std::string versions_document(const std::string& pusher) {
  return "[{\"id\":\"" + std::string(64, 'a') + "\",\"pushed\":" + quoted(kC1AndBidi) + ",\"pushed_unix\":1,\"pusher\":" +
         quoted(pusher) + ",\"size\":3,\"entries\":2,\"current\":true}]";
}

// One row of the table below: the arguments that follow --url, and the complete HTTP response
// given to every request of that run.
struct HostileCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string answer;
  std::string out_has;    // empty: not checked
  std::string err_has;    // empty: not checked
  std::string lacks;      // in neither output; empty: not checked
  int exit_code;
};

// Each case pairs two kinds of check: both streams must be inert, and the expected text must still
// be there in visible form, so output that simply dropped the hostile field would not pass.
TEST(ClientAgainstAHostileServer, NothingFromTheServerReachesTheTerminalRaw) {
  const std::vector<HostileCase> cases = {
      {"list: escapes in the description", {"list"}, json_answer(list_document("pkg", kHostileText)),
       "evil\\x1b]0;owned\\x07\\x1b[2J\\r\\nforged-row ok", "", "", 0},
      {"list: a name that forges a row", {"list"}, json_answer(list_document("a\nb\rc", "d")), "a\\nb\\rc", "", "", 0},
      {"list: C1 and direction overrides", {"list"}, json_answer(list_document(kC1AndBidi, "d")),
       "c1\\u{009b}31m bidi\\u{202e}txt.exe", "", "", 0},
      {"list --json", {"--json", "list"}, json_answer(list_document(kC1AndBidi, kHostileText)), "\\u202e", "", "",
       0},
      {"versions: escapes in the pusher and the time", {"versions", "pkg"},
       json_answer(versions_document(kHostileText)), "evil\\x1b]0;owned\\x07\\x1b[2J\\r\\nforged-row ok", "", "", 0},
      {"versions --json", {"--json", "versions", "pkg"}, json_answer(versions_document(kC1AndBidi)), "\\u202e", "",
       "", 0},
      {"info: every field", {"info", "pkg"}, json_answer(info_document(kC1AndBidi, kHostileText)),
       "\\x1b]0;owned", "", "", 0},
      {"info --json", {"--json", "info", "pkg"}, json_answer(info_document(kC1AndBidi, kHostileText)), "\\u009b",
       "", "", 0},
      {"an HTML error page: its title", {"info", "pkg"},
       http_answer("502 Bad Gateway", "Content-Type: text/html\r\n", kHtmlPage), "", "502 Bad \\x1b[31mGateway",
       "<", 4},
      {"an HTML error page without a title: its text", {"create", "pkg"},
       http_answer("500 Internal Server Error", "Content-Type: text/html; charset=utf-8\r\n", kHtmlWithoutTitle),
       "", "Service Unavailable try <later>", "document.write", 4},
      {"a plain error body", {"create", "pkg"},
       http_answer("200 OK", "Content-Type: text/plain\r\n", "refused: " + kHostileText), "",
       "refused: evil\\x1b]0;owned\\x07\\x1b[2J forged-row ok", "", 4},
      {"a header", {"info", "pkg"},
       http_answer("503 Service Unavailable", "Retry-After: 5\x1b[2J\r\nContent-Type: text/plain\r\n", "busy"), "",
       "5\\x1b[2J", "", 4},
      {"a redirect: where it leads", {"create", "pkg"},
       http_answer("301 Moved Permanently", "Location: https://elsewhere.example/api/pkg\r\nContent-Length: 0\r\n", ""),
       "", "a redirect to https://elsewhere.example/api/pkg", "", 4},
      {"busy with every push, not this package", {"create", "pkg"},
       http_answer("503 Service Unavailable", "Retry-After: 2\r\nContent-Type: text/plain\r\n", "too many uploads"),
       "", "the server is busy (too many uploads); try again in 2 s", "busy with pkg", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, gone at the end of the iteration, so the reference to c held by
    // the handler does not outlive the row.
    HostileServer server([&c](const std::string&) { return HostileAnswer{c.answer}; });
    std::vector<std::string> arguments = {"--url", server.url()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ClientResult result = run_client(arguments);
    EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
    EXPECT_TRUE(inert_on_a_terminal(result.out));
    EXPECT_TRUE(inert_on_a_terminal(result.err));
    if (!c.out_has.empty()) {
      EXPECT_THAT(result.out, HasSubstr(c.out_has));
    }
    if (!c.err_has.empty()) {
      EXPECT_THAT(result.err, HasSubstr(c.err_has));
    }
    // The guard is needed: every string contains the empty one, so Not(HasSubstr("")) would always
    // fail.
    if (!c.lacks.empty()) {
      EXPECT_THAT(result.out, Not(HasSubstr(c.lacks)));
      EXPECT_THAT(result.err, Not(HasSubstr(c.lacks)));
    }
  }
}

// diff names what changed as visible text, one entry a line, whatever the paths hold; a manifest
// that is no manifest is refused even when it hashes to the id asked for.
TEST(ClientAgainstAHostileServer, DiffShowsPathsAsVisibleTextAndRefusesWhatIsNoManifest) {
  // Paths in the manifest's text escape "%" and control bytes as %XX.
  const std::string plain = "pelk-manifest 1\nf 0644 1 0 " + std::string(64, '0') + " plain.txt\n";
  // The client has to decode %1B to the raw escape byte and then print it as \x1b; showing the
  // manifest's own spelling would fail the exact comparison below.
  const std::string hostile = "pelk-manifest 1\nf 0644 1 0 " + std::string(64, '0') +
                              " evil%1B]0;owned%07%1B[2J%0D%0Aforged-row ok\n";
  // The word "many" stands where the other two manifests have the size 1.
  const std::string broken = "pelk-manifest 1\nf 0644 many 0 - a.txt\n";
  // A manifest is served under the SHA-256 of its own text, so even the broken one matches the id
  // asked for and can be refused only for its content.
  HostileServer server([&](const std::string& head) {
    for (const std::string* text : {&plain, &hostile, &broken}) {
      if (head.find("/versions/" + sha256_hex(*text)) != std::string::npos) {
        return HostileAnswer{http_answer("200 OK", "Content-Type: text/plain\r\n", *text)};
      }
    }
    return HostileAnswer{http_answer("404 Not Found", "", "")};
  });
  ClientResult result = run_client({"--url", server.url(), "diff", "pkg", sha256_hex(plain), sha256_hex(hostile)});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  EXPECT_TRUE(inert_on_a_terminal(result.out));
  // The first id is the old side and the second the new one: the hostile path exists only in the
  // second, so it is added and grows from 0 to 1 byte, while plain.txt is removed. Comparing the
  // whole output also proves that the path's line break started no extra line.
  EXPECT_EQ(result.out, "+ evil\\x1b]0;owned\\x07\\x1b[2J\\r\\nforged-row ok (0 -> 1 bytes)\n- plain.txt (1 -> 0 bytes)\n");

  // The first manifest is the one that was accepted above, so the refusal must come from the
  // second.
  ClientResult refused = run_client({"--url", server.url(), "diff", "pkg", sha256_hex(plain), sha256_hex(broken)});
  EXPECT_EQ(refused.exit_code, 4) << describe(refused);
  EXPECT_THAT(refused.err, HasSubstr("is not one: an entry's size is not a byte count"));
}

// One package a line, whatever its fields hold.
TEST(ClientAgainstAHostileServer, ListPrintsOneLineAPackage) {
  // Two one-element arrays are joined into one: the first loses its closing bracket, the second
  // its opening one, and a comma goes between them.
  std::string two = "[" + list_document("one\nfake 1", kHostileText).substr(1);
  two.pop_back();
  two += "," + list_document("two", "d\r\nfake 2").substr(1);
  HostileServer server([&two](const std::string&) { return HostileAnswer{json_answer(two)}; });
  ClientResult result = run_client({"--url", server.url(), "list"});
  ASSERT_EQ(result.exit_code, 0) << describe(result);
  // Two newlines for two packages means there is no heading line either. Printed raw, the breaks
  // in the first name and in both descriptions would add three more.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
}

}  // namespace
}  // namespace pelk::test
