// What a hostile package can make a page view cost on the running server: READMEs crafted to
// slow a renderer down or blow its output up, and many large READMEs against the kept overviews.
// CPU time and memory are read from /proc/PID; the bounds are generous (the old renderer took
// tens of seconds and the old cache hundreds of MiB), speed itself is measured in bench/.

#include "server/server_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace pelk::test {
namespace {

// utime + stime of the process, in seconds.
double cpu_seconds_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "PID (name) "
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::string repeated_text(std::string_view unit, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

void add_readme_package(ServerOptions& options, const std::string& name, const std::string& readme_name,
                 const std::string& readme) {
  options.files["data/repos/" + name + "/Package.toml"] = "id = \"" + name + "\"\n";
  options.files["data/repos/" + name + "/repo/Pelk.toml"] = "name = \"" + name + "\"\n";
  options.files["data/repos/" + name + "/repo/" + readme_name] = readme;
}

TEST(PageBounds, HostileReadmesCostLittleAndMakeSmallPages) {
  struct Case {
    std::string name;
    std::string readme;
    std::string shows;
  };
  std::string nested;
  for (int depth = 1; depth <= 200; ++depth) nested += std::string(2 * depth, ' ') + "- > *a\n";
  const Case cases[] = {
      {"image-brackets", repeated_text("![[]()", 500 * 1024), "<div class=\"markdown-body\" dir=\"auto\">"},
      {"quotes", std::string(1 << 20, '>'), "Shown as text: it is too large to render."},
      {"quotes-small", std::string(100 * 1024, '>'), "Shown as text: it nests quotes, lists or emphasis too deeply."},
      {"nested", nested, "Shown as text: it nests quotes, lists or emphasis too deeply."},
      {"brackets", repeated_text("[", 250 * 1024) + repeated_text("](b)", 250 * 1024), "<div class=\"markdown-body\" dir=\"auto\">"},
  };
  ServerOptions options;
  for (const Case& c : cases) add_readme_package(options, c.name, "README.md", c.readme);
  ServerProcess server(options);
  const double before = cpu_seconds_of(server.pid());
  for (int view = 0; view < 4; ++view) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HttpResponse page = server.get("/packages/" + c.name);
      EXPECT_EQ(page.status, 200u);
      if (view == 0) {
        EXPECT_NE(page.body.find(c.shows), std::string::npos) << "the page does not show " << c.shows;
      }
      EXPECT_LT(page.body.size(), 6u << 20);  // 28 MB before for 1 MiB of '>'
    }
  }
  // Twenty page views of about 2.5 MiB of hostile Markdown; the old renderer took a minute.
  EXPECT_LT(cpu_seconds_of(server.pid()) - before, 5.0);
}

TEST(PageBounds, KeptOverviewsStayWithinTheirBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory says nothing of the caches";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident memory says nothing of the caches";
#endif
#endif
  ServerOptions options;
  constexpr int kPackages = 160;
  const std::string readme = repeated_text("plain text README line\n", 640 * 1024);
  for (int i = 0; i < kPackages; ++i) add_readme_package(options, "pkg-" + std::to_string(i), "README", readme);
  ServerProcess server(options);
  ASSERT_EQ(server.get("/packages/pkg-0").status, 200u);
  const std::uint64_t before = resident_kib(server.pid());
  for (int i = 0; i < kPackages; ++i) ASSERT_EQ(server.get("/packages/pkg-" + std::to_string(i)).status, 200u);
  const std::uint64_t grown = resident_kib(server.pid()) - before;
  // 100 MiB of READMEs seen; the overviews keep at most 32 MiB, the rendered pages 16 MiB.
  EXPECT_LT(grown, 80u * 1024) << grown << " KiB";
  // The most recent ones are still kept: the next view is the same page.
  EXPECT_NE(server.get("/packages/pkg-" + std::to_string(kPackages - 1)).body.find("plain text README line"),
            std::string::npos);
}

TEST(PageBounds, FileViewsAndBreadcrumbsGrowWithTheFileOnly) {
  ServerOptions options;
  add_readme_package(options, "files", "README", "files\n");
  const std::string repo = "data/repos/files/repo/";
  options.files[repo + "newlines-a.txt"] = std::string(1 << 20, '\n');
  options.files[repo + "newlines-b.txt"] = std::string(1 << 20, '\n');
  options.files[repo + "lines.txt"] = repeated_text("x\n", 2 * 20000);  // just within the line cap
  std::string deep;
  for (int level = 0; level < 1000; ++level) deep += "d/";
  options.files[repo + deep + "f.txt"] = "deep\n";
  ServerProcess server(options);

  struct Case {
    std::string path;
    std::string shows;
    std::size_t max_bytes;
  };
  const Case cases[] = {
      {"newlines-a.txt", "This file has 1048576 lines", 64 * 1024},  // 46 MB before
      {"lines.txt", "<a id=\"L20000\" href=\"#L20000\">20000</a>", 1 << 20},
      {deep + "f.txt", "<li><a href=\"/packages/files/files/" + deep.substr(0, 2 * 999 - 1) + "\">d</a></li>",
       64 * 1024},  // 4 MB of breadcrumbs before, for twice the depth
      {deep.substr(0, deep.size() - 1), "f.txt", 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    HttpResponse page = server.get("/packages/files/files/" + c.path);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find(c.shows), std::string::npos) << "the page does not show " << c.shows;
    EXPECT_LT(page.body.size(), c.max_bytes);
  }
  // Two such files viewed in turn (neither stays kept for the other): milliseconds each.
  const double before = cpu_seconds_of(server.pid());
  for (int view = 0; view < 10; ++view) {
    ASSERT_EQ(server.get(std::string("/packages/files/files/newlines-") + (view % 2 ? "a" : "b") + ".txt").status, 200u);
  }
  EXPECT_LT(cpu_seconds_of(server.pid()) - before, 2.0);  // 1.2 s a view before
}

}  // namespace
}  // namespace pelk::test
