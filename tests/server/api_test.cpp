// Whole-server tests of repository creation and the package metadata endpoint over HTTP.

#include "server/server_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDefaultJsonLimit = 1 << 20;

// A create_repo body naming `name`, padded with an ignored member to exactly `size` bytes.
std::string padded_body(const std::string& name, std::size_t size) {
  std::string head = "{\"name\":\"" + name + "\",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Api : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerOptions options;
    server_ = new ServerProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static HttpResponse create(const std::string& body, const std::map<std::string, std::string>& headers = {}) {
    return server_->request("POST", "/api/pkg", body, headers);
  }
  static ServerProcess* server_;
};
ServerProcess* Api::server_ = nullptr;

TEST_F(Api, CreateThenRepeat) {
  HttpResponse created = create(R"({"name":"alpha"})");
  EXPECT_EQ(created.status, 200u);
  EXPECT_EQ(created.body, "");
  EXPECT_FALSE(created.has_header("content-type"));
  EXPECT_TRUE(fs::is_directory(server_->data_dir() / "repos" / "alpha"));
  EXPECT_TRUE(fs::is_empty(server_->data_dir() / "repos" / "alpha"));

  HttpResponse again = create(R"(["alpha"])");
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(again.body, "This repository already exists!");
}

TEST_F(Api, RefusalsBeforeAndAfterTheBodyIsRead) {
  struct Case {
    std::string body;
    unsigned status;
    std::string body_part;
  };
  const Case cases[] = {
      {"{", 400, "<title>400 Bad Request</title>"},
      {"{\"name\":\"a\"} x", 400, "<title>400 Bad Request</title>"},
      {"{}", 422, "<title>422 Unprocessable Entity</title>"},
      {"{\"name\":\"\\u0041\"}", 422, "<title>422 Unprocessable Entity</title>"},
      {"{\"name\":\"a\",\"name\":\"b\"}", 422, "<title>422 Unprocessable Entity</title>"},
      {"{\"name\":\"\"}", 200, "Repository name cannot be empty!"},
      {"{\"name\":\"..\"}", 200, "Invalid repository name!"},
  };
  for (const auto& c : cases) {
    HttpResponse response = create(c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_NE(response.body.find(c.body_part), std::string::npos) << c.body << "\n" << response.body;
  }
  HttpResponse json_document = create("{}", {{"Accept", "application/json"}});
  EXPECT_EQ(json_document.header("content-type"), "application/json");
  EXPECT_NE(json_document.body.find("\"code\": 422"), std::string::npos) << json_document.body;
  EXPECT_NE(server_->stdout_text().find("Warning: JSON body of create_repo refused: "), std::string::npos);
  EXPECT_FALSE(fs::exists(server_->data_dir() / "repos" / "A"));
  EXPECT_FALSE(fs::exists(server_->data_dir() / "repos" / "a"));
}

TEST_F(Api, JsonBodyLimitIsExact) {
  HttpResponse at_limit = create(padded_body("at-limit", kDefaultJsonLimit));
  EXPECT_EQ(at_limit.status, 200u);
  EXPECT_EQ(at_limit.body, "");
  EXPECT_TRUE(fs::is_directory(server_->data_dir() / "repos" / "at-limit"));

  HttpResponse over = create(padded_body("over-limit", kDefaultJsonLimit + 1));
  EXPECT_EQ(over.status, 413u);
  EXPECT_NE(over.body.find("<title>413 Payload Too Large</title>"), std::string::npos) << over.body;
  EXPECT_FALSE(fs::exists(server_->data_dir() / "repos" / "over-limit"));

  HttpResponse two_mib = create(padded_body("two-mib", 2 * kDefaultJsonLimit));
  EXPECT_EQ(two_mib.status, 413u);
}

TEST_F(Api, GetPkgFollowsThePackageStates) {
  const fs::path package = server_->data_dir() / "repos" / "beta";
  ASSERT_EQ(create(R"({"name":"beta"})").body, "");
  // Created, never pushed.
  HttpResponse created = server_->get("/api/pkg/beta");
  EXPECT_EQ(created.status, 404u);
  EXPECT_EQ(created.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(created.body, "repo with name beta does not exist");

  // Pushed, no metadata.
  write(package / "repo" / "Pelk.toml", "name = \"Beta\"\ndescription = \"caf\xC3\xA9\"\n");
  EXPECT_EQ(server_->get("/api/pkg/beta").status, 404u);

  // Complete.
  write(package / "Package.toml", "id = \"beta-1\"\n");
  HttpResponse complete = server_->get("/api/pkg/beta");
  EXPECT_EQ(complete.status, 200u);
  EXPECT_EQ(complete.header("content-type"), "application/json");
  EXPECT_EQ(complete.body,
            "[{\"id\":\"beta-1\",\"latest_build_date\":null,\"latest_build_status\":null,\"latest_build_id\":null},"
            "{\"name\":\"Beta\",\"description\":\"caf\xC3\xA9\",\"remote_url\":null,\"binaries\":[]}]");
}

TEST_F(Api, GetPkgNamesTheDecodedSegment) {
  HttpResponse dots = server_->get("/api/pkg/%2E%2E");
  EXPECT_EQ(dots.status, 404u);
  EXPECT_EQ(dots.body, "repo with name .. does not exist");
  HttpResponse spaced = server_->get("/api/pkg/a%20b");
  EXPECT_EQ(spaced.body, "repo with name a b does not exist");
}

// Names that would hide, pose as options, show other text than they hold, or not fit a file name
// are refused with a reason; every other name is created exactly as written, byte for byte.
TEST_F(Api, CreationRefusesNamesThatDeceiveOrBreak) {
  struct Case {
    std::string what;
    std::string name;   // written into the body as is (raw UTF-8, no escapes)
    std::string says;   // empty: created
  };
  const std::string at_limit(255, 'n');
  const std::vector<Case> cases = {
      {"markup", "<img src=x onerror=alert(1)>", ""},
      {"glob characters", "*", ""},
      {"brackets", "[x]", ""},
      {"non-ASCII, not normalised", "cafe\xCC\x81", ""},
      {"spaces around", " padded ", ""},
      {"a dash inside", "a-rf", ""},
      {"255 bytes", at_limit, ""},
      {"a hidden name", ".hidden", "cannot begin with \".\""},
      {"an option", "-rf", "cannot begin with \"-\""},
      {"256 bytes", at_limit + "n", "it is 256 bytes long, and a name may have at most 255 bytes"},
      {"300 characters", std::string(150, 'a') + std::string(150, 'x'), "at most 255 bytes"},
      {"a right-to-left override", "x\xE2\x80\xAE" "exe.txt", "character U+202E at byte 1"},
      {"a left-to-right mark", "a\xE2\x80\x8E", "U+200E"},
      {"an isolate", "\xE2\x81\xA6x", "U+2066 at byte 0"},
      {"a zero-width space", "ad\xE2\x80\x8Bmin", "U+200B"},
      {"a zero-width joiner", "a\xE2\x80\x8D" "b", "U+200D"},
      {"a word joiner", "a\xE2\x81\xA0", "U+2060"},
      {"a byte order mark", "\xEF\xBB\xBFname", "U+FEFF"},
      {"a soft hyphen", "ad\xC2\xADmin", "U+00AD"},
      {"a C1 control", "a\xC2\x85" "b", "U+0085"},
      {"DEL", "a\x7F" "b", "U+007F"},
      {"a tag character", "a\xF3\xA0\x81\x81", "U+E0041"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response = create("{\"name\":\"" + c.name + "\"}");
    EXPECT_EQ(response.status, 200u);
    if (c.says.empty()) {
      EXPECT_EQ(response.body, "");
      EXPECT_TRUE(fs::is_directory(server_->data_dir() / "repos" / c.name));
    } else {
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_NE(response.body.find("Invalid repository name: "), std::string::npos) << response.body;
      EXPECT_NE(response.body.find(c.says), std::string::npos) << response.body;
      std::error_code unreadable;  // a name too long for the file system cannot even be asked about
      EXPECT_FALSE(fs::exists(server_->data_dir() / "repos" / c.name, unreadable));
    }
  }
  // The limit counts bytes: 128 two-byte characters are 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_NE(create("{\"name\":\"" + wide + "\"}").body.find("256 bytes"), std::string::npos);
}

// Only creation is stricter: packages that already carry such names (made by hand, or by an
// earlier version) still load.
TEST(ApiNames, ExistingPackagesWithRefusedNamesKeepLoading) {
  ServerOptions options;
  for (const std::string name : {".hidden", "-rf", "x\xE2\x80\xAE" "txt"}) {
    options.files["data/repos/" + name + "/Package.toml"] = "id = \"p\"\n";
    options.files["data/repos/" + name + "/repo/Pelk.toml"] = "name = \"p\"\n";
  }
  ServerProcess server(options);
  for (const std::string target : {"/api/pkg/.hidden", "/api/pkg/-rf", "/api/pkg/x%E2%80%AEtxt"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(server.get(target).status, 200u);
    EXPECT_EQ(server.get(target + "/pull").header("content-type"), "application/octet-stream");
  }
}

TEST(ApiLimits, JsonLimitComesFromTheSettings) {
  ServerOptions options;
  options.env = {{"PELK_LIMITS", "{json=64}"}};
  ServerProcess server(options);
  EXPECT_EQ(server.request("POST", "/api/pkg", padded_body("small", 64)).status, 200u);
  EXPECT_EQ(server.request("POST", "/api/pkg", padded_body("large", 65)).status, 413u);
  EXPECT_TRUE(fs::is_directory(server.data_dir() / "repos" / "small"));
  EXPECT_FALSE(fs::exists(server.data_dir() / "repos" / "large"));
}

}  // namespace
}  // namespace pelk::test
