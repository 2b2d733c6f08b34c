// Accessibility of the pages, checked in Debian's chromium against the real server: every page
// kind, in the light and the dark colour scheme, at desktop and at phone width, gets axe-core's
// rules (driven by tests/browser/accessibility_check.js through playwright-core) and the probes
// that axe leaves out: 3:1 for form-field borders and focus rings, one search landmark.
// Screenshots of every combination and the full report land in the build folder.

#include "server/hostile_package.h"
#include "server/server_process.h"
#include "server/snapshot_tree.h"
#include "support/bounded_process.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelk::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kInstallHint = "run scripts/install-deps.sh test";
// The whole run (84 page views) takes well under this; a hung browser is ended here.
constexpr std::chrono::seconds kRunLimit{240};
// Below this a border or ring that marks a control is too faint (WCAG 1.4.11).
constexpr double kNonTextContrast = 3.0;

// One page of the plan: what it is, where it lives, and what the page must hold for the check to
// mean anything (the status, the elements that show it is the page kind meant).
struct PageCase {
  std::string name;
  std::string target;
  unsigned status = 200;
  std::size_t search_landmarks = 0;  // also the number of text fields: the search box
  std::vector<std::string> must_contain;  // CSS selectors
  // What must come first: at the top of a phone's screen (390 x 844) and within this many Tab
  // presses in every view. Empty: nothing is checked.
  std::string early_focus{};
  unsigned max_tab_presses = 0;
};

// Wider than any window: a query and a remote URL of one long word each.
const std::string kLongWord = std::string(60, 'w') + "." + std::string(60, 'x') + "/" + std::string(60, 'y');

const std::vector<PageCase>& page_cases() {
  static const std::vector<PageCase> cases = {
      {"packages", "/packages", 200, 1, {".package-card", "input#package-search"}},
      {"search", "/packages?q=widget", 200, 1, {".package-card"}},
      {"packages-by-date-page-2", "/packages?sort=date&page=2", 200, 1,
       {".pager a[rel=prev]", ".pager .page-numbers a[aria-current=page]", ".package-card"}},
      {"package", "/packages/widget", 200, 1, {".markdown-body pre code.hljs", ".binaries a"}, "#download-archive", 6},
      {"long-query", "/packages?q=" + kLongWord, 200, 1, {".empty"}},
      {"markdown-file", "/packages/widget/files/README.md", 200, 1,
       {".view-toggle a[aria-current]", ".markdown-body table", ".markdown-body pre code.hljs"}},
      {"package-hostile", "/packages/evil", 200, 1, {".remote-url", ".badge"}, "#download-archive", 6},
      {"repository", "/packages/widget/~repo/src/main.c", 200, 1, {"#requested-path", "tbody tr"}},
      {"files", "/packages/widget/files/", 200, 1, {".file-table a"}},
      {"folder", "/packages/widget/files/src", 200, 1, {".parent-row a"}},
      {"source", "/packages/widget/files/src/main.c", 200, 1, {".code-view .hljs-keyword", ".line-numbers a"}},
      // Markup brings out the highlighting colours that C leaves unused (tags, names, selectors).
      {"source-markup", "/packages/widget/files/src/page.html", 200, 1,
       {".code-view .hljs-tag", ".code-view .hljs-attr"}},
      {"binary", "/packages/widget/files/archive.tar.gz", 200, 1, {".file-summary"}},
      {"image", "/packages/widget/files/docs/pixel.png", 200, 1, {".image-preview img"}},
      {"drawing", "/packages/widget/files/docs/logo.svg", 200, 1, {".image-preview img", ".code-view"}},
      {"large-file", "/packages/widget/files/logs/build.log", 200, 1, {".file-summary"}},
      {"missing-package", "/packages/nope", 404, 1, {".not-found"}},
      {"missing-file", "/packages/widget/files/nope.txt", 404, 1, {".not-found"}},
      {"no-snapshot", "/packages/fresh", 200, 1, {".package-state pre"}},
      {"no-metadata", "/packages/gadget/files/", 200, 1, {".package-state"}},
      {"error-page", "/packages/widget/raw/nope.txt", 404, 1, {".not-found"}},
  };
  return cases;
}

// Packages for every page kind: one with a README, binaries, a source folder, a binary and a
// large file; one whose metadata is hostile markup; and enough plain ones for a second page.
// A PNG of one blue pixel, made here: its chunks' checksums are zlib's CRC-32.
std::string one_pixel_png() {
  auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    const auto size = static_cast<std::uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
    std::string body = std::string(type) + data;
    out += body;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((crc >> shift) & 0xFF);
    return out;
  };
  // 1 x 1, 8 bits, RGB; one row: filter byte 0 and the pixel.
  const std::string header("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13);
  const std::string row("\0\x2a\x5a\x86", 4);
  uLongf packed_size = ::compressBound(row.size());
  std::string packed(packed_size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(row.data()), row.size());
  packed.resize(packed_size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

ServerOptions fixture_server() {
  ServerOptions options;
  options.files = {
      {"data/repos/widget/repo/Pelk.toml",
       "name = \"widget\"\ndescription = \"A small widget toolkit for drawing things\"\n"
       "remote_url = \"https://example.com/" + kLongWord + ".git\"\n"
       "binaries = [{ name = \"widget\", path = \"bin/widget\" },"
       " { name = \"widget-demo\", path = \"src/main.c\" }]\n"},
      {"data/repos/widget/Package.toml",
       "id = \"widget-0001\"\nlatest_build_date = \"2024-05-01T12:00:00Z\"\nlatest_build_status = \"success\"\n"
       "latest_build_id = \"b-42\"\n"},
      {"data/repos/widget/repo/README.md",
       "# widget\n\nDraws **widgets** on any canvas. See [the guide](https://example.com/guide) and "
       "`widget --help`.\n\n## Install\n\n```sh\n"
       "pelk pull widget && ./configure --prefix=/usr/local --with-a-long-option-list-that-overflows && make\n"
       "```\n\n| Option | Meaning |\n|---|---|\n| `--fast` | draw quickly |\n\n> Widgets are small.\n"},
      {"data/repos/widget/repo/src/main.c",
       "#include <stdio.h>\n\n"
       "// Entry point: prints a greeting, and this comment runs on long enough to scroll in a narrow window.\n"
       "int main(void) {\n  printf(\"hello %s\\n\", \"world\");\n  return 0;\n}\n"},
      {"data/repos/widget/repo/src/page.html",
       "<!DOCTYPE html>\n<!-- The demo page. -->\n<html lang=\"en\">\n"
       "<style>.box > .title { color: #333; margin: 4px; }</style>\n"
       "<div class=\"box\" id=\"main\"><h1 class=\"title\">Widgets</h1></div>\n"
       "<script>const count = 42; let name = \"widget\"; if (count > 1) { console.log(`${name}s`); }</script>\n"
       "</html>\n"},
      {"data/repos/widget/repo/archive.tar.gz", std::string(123456, '\0')},
      {"data/repos/widget/repo/docs/pixel.png", one_pixel_png()},
      {"data/repos/widget/repo/docs/logo.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\"><circle cx=\"32\" cy=\"32\" r=\"30\" "
       "fill=\"#2a5a86\"/><script>document.title = 'ran'</script></svg>\n"},
      {"data/repos/gadget/repo/Pelk.toml", "name = \"gadget\"\ndescription = \"Gadgets\"\n"},
  };
  options.files["data/repos/history/Package.toml"] = "id = \"history\"\n";  // pushed to by the test
  add_hostile_package(options.files);
  options.directories = {"data/repos/fresh"};  // created, nothing pushed yet
  std::string log;
  for (int line = 0; log.size() <= (1u << 20); ++line) log += fmt::format("line {} of the build log\n", line);
  options.files["data/repos/widget/repo/logs/build.log"] = std::move(log);
  // 105 more: the list has a second page of 100 a page, and dates to sort by.
  for (int number = 1; number <= 105; ++number) {
    const std::string name = fmt::format("pkg-{:03}", number);
    options.files["data/repos/" + name + "/repo/Pelk.toml"] =
        fmt::format("name = \"{}\"\ndescription = \"Fixture package number {}\"\n", name, number);
    options.files["data/repos/" + name + "/Package.toml"] = fmt::format(
        "id = \"{}\"\nlatest_build_status = \"{}\"\nlatest_build_date = \"2024-01-{:02}T00:00:00Z\"\n", name,
        number % 3 == 0 ? "running" : "success", number % 28 + 1);
  }
  return options;
}

// Pushes two versions of the package "history" (made by fixture_server) and returns the pages
// only stored versions have: the package page's newest versions, a comparison and a line diff.
std::vector<PageCase> version_page_cases(const ServerProcess& server, const fs::path& scratch) {
  const std::string lines_before = "intro\nthe old line\nshared\n", lines_after = "intro\nthe new line\nshared\nadded\n";
  std::vector<std::string> ids;
  for (const std::string& notes : {lines_before, lines_after}) {
    const fs::path tree = scratch / fmt::format("history-{}", ids.size());
    write_tree(tree, Tree{{"Pelk.toml", file_entry("name = \"history\"\n")}, {"notes.txt", file_entry(notes)}});
    const HttpResponse pushed =
        server.request("POST", "/api/pkg/history/push", pack_with_tar(tree, scratch / fmt::format("history-{}.tar.gz", ids.size())));
    EXPECT_EQ(pushed.status, 200u) << pushed.body;
    const json::value listed = json::parse(server.get("/api/pkg/history/versions").body);
    ids.emplace_back(listed.as_array().at(0).at("id").as_string());
  }
  return {
      {"package-versions", "/packages/history", 200, 1, {".recent-versions a"}},
      {"version-changes", fmt::format("/packages/history/versions?from={}&to={}", ids[0], ids[1]), 200, 0,
       {".file-table a[href*='/diff/']"}},
      {"version-diff", fmt::format("/packages/history/versions/{}/diff/notes.txt?from={}", ids[1], ids[0]), 200, 0,
       {".diff-table tr.removed", ".diff-table tr.added"}},
  };
}

std::optional<fs::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return std::nullopt;
}

struct NodeRun {
  int exit_status = -1;
  bool timed_out = false;
  std::string output;  // stdout and stderr together
};

// Runs `node script plan` in its own process group, so a timeout ends its browser too.
NodeRun run_node(const fs::path& node, const fs::path& script, const fs::path& plan, const fs::path& log) {
  BoundedRun bounded = run_bounded({node.string(), script.string(), plan.string()}, log, true, kRunLimit);
  return NodeRun{bounded.exit_status, bounded.timed_out, read_file(log)};
}

std::string text_of(const json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

std::string joined_strings(const json::array& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + text_of(item);
  return text;
}

double number_of(const json::value& value) { return value.is_number() ? value.to_number<double>() : 0.0; }

// Judges one page view of the report; each finding is one test failure that names the view.
void judge(const json::object& run, const PageCase& page) {
  const std::string where = fmt::format("{} ({}, {}, {} px)", text_of(run.at("path")), page.name,
                                        text_of(run.at("scheme")), text_of(run.at("width")));
  if (run.contains("error")) {
    ADD_FAILURE() << where << ": the check did not complete: " << text_of(run.at("error"));
    return;
  }
  EXPECT_EQ(static_cast<unsigned>(number_of(run.at("status"))), page.status) << where;
  for (const auto& selector : run.at("missing").as_array()) {
    ADD_FAILURE() << where << ": the page lacks " << text_of(selector) << ", so it is not the page kind meant";
  }
  for (const auto& item : run.at("violations").as_array()) {
    const json::object& violation = item.as_object();
    const std::string impact = text_of(violation.at("impact"));
    const std::string line =
        fmt::format("{} [{}] {} at {}: {}", text_of(violation.at("id")), impact, text_of(violation.at("help")),
                    joined_strings(violation.at("targets").as_array()), where);
    if (impact == "serious" || impact == "critical") {
      ADD_FAILURE() << "axe: " << line;
    } else {
      std::cout << "note, axe (" << impact << "): " << line << "\n";
    }
  }
  const json::array& fields = run.at("fields").as_array();
  EXPECT_EQ(fields.size(), page.search_landmarks) << where << ": text fields measured";
  for (const auto& item : fields) {
    const json::object& field = item.as_object();
    EXPECT_GE(number_of(field.at("ratio")), kNonTextContrast)
        << where << ": the border " << text_of(field.at("border")) << " of " << text_of(field.at("target"))
        << " against " << text_of(field.at("inside")) << " inside it and " << text_of(field.at("outside"))
        << " around it";
  }
  const json::array& focus = run.at("focus").as_array();
  EXPECT_FALSE(focus.empty()) << where << ": the keyboard reached nothing to focus";
  // One failure per faint ring and background, naming every element that shows it.
  std::map<std::string, std::vector<std::string>> faint_rings;
  for (const auto& item : focus) {
    const json::object& ring = item.as_object();
    if (number_of(ring.at("ratio")) >= kNonTextContrast) continue;
    const std::string look = fmt::format("the focus ring ({} {} {}) against {}: {:.2f}:1", text_of(ring.at("style")),
                                         text_of(ring.at("width")), text_of(ring.at("color")),
                                         text_of(ring.at("background")), number_of(ring.at("ratio")));
    faint_rings[look].push_back(text_of(ring.at("target")));
  }
  for (const auto& [look, targets] : faint_rings) {
    std::string names;
    for (const auto& target : targets) names += "\n    " + target;
    ADD_FAILURE() << where << ": " << look << ", under " << kNonTextContrast << ":1, on" << names;
  }
  for (const auto& image : run.at("broken_images").as_array()) {
    ADD_FAILURE() << where << ": the image " << text_of(image) << " did not load";
  }
  EXPECT_LE(number_of(run.at("overflow")), 0.0) << where << ": the page is wider than the window";
  if (!page.early_focus.empty()) {
    const json::value& stop = run.at("early_focus_stop");
    EXPECT_TRUE(stop.is_number()) << where << ": the keyboard never reached " << page.early_focus;
    if (stop.is_number()) {
      EXPECT_LE(number_of(stop), page.max_tab_presses) << where << ": Tab presses to " << page.early_focus;
    }
    const json::value& top = run.at("early_top");
    EXPECT_TRUE(top.is_number()) << where << ": no " << page.early_focus;
    if (top.is_number() && number_of(run.at("width")) <= 390) {
      EXPECT_LT(number_of(top), 844.0) << where << ": " << page.early_focus << " is below a phone's first screen";
    }
  }
  const json::array& searches = run.at("search_landmarks").as_array();
  EXPECT_EQ(searches.size(), page.search_landmarks) << where << ": search landmarks " << joined_strings(searches);
}

// Runs the check over `cases` of `server`, into `artifacts`, and judges every view it reports.
void check_pages(ServerProcess& server, const std::vector<PageCase>& cases, const fs::path& artifacts) {
  const fs::path browser_dir = source_path("tests/browser");
  const std::optional<fs::path> node = find_on_path("node");
  ASSERT_TRUE(node.has_value()) << "Node.js is not installed: " << kInstallHint;
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is not installed: " << kInstallHint;
  for (const char* module : {"playwright-core/package.json", "axe-core/axe.min.js"}) {
    ASSERT_TRUE(fs::exists(browser_dir / "node_modules" / module))
        << (browser_dir / "node_modules" / module) << " is missing: " << kInstallHint
        << " (it runs npm ci in tests/browser)";
  }

  fs::remove_all(artifacts);
  fs::create_directories(artifacts);

  json::array pages;
  for (const PageCase& page : cases) {
    json::array must_contain;
    for (const auto& selector : page.must_contain) must_contain.emplace_back(selector);
    pages.emplace_back(json::object{{"name", page.name}, {"path", page.target}, {"must_contain", must_contain},
                                    {"early_focus", page.early_focus}});
  }
  const json::object plan = {
      {"base_url", fmt::format("http://127.0.0.1:{}", server.port())},
      {"artifacts_dir", artifacts.string()},
      {"pages", std::move(pages)},
      {"schemes", json::array{"light", "dark"}},
      {"widths", json::array{1280, 390}},
      {"page_timeout_ms", 30000},
      {"focus_stops", 25},
      {"parallel", 2},
  };
  write_file(artifacts / "plan.json", json::serialize(plan));

  const NodeRun run = run_node(*node, browser_dir / "accessibility_check.js", artifacts / "plan.json",
                               artifacts / "check.log");
  std::cout << run.output << "Screenshots and report.json: " << artifacts.string() << "\n";
  ASSERT_FALSE(run.timed_out) << "the check ran over " << kRunLimit.count() << " s";
  ASSERT_EQ(run.exit_status, 0) << run.output;
  EXPECT_TRUE(server.running()) << "pelk-server is no longer running";

  const json::value report = json::parse(read_file(artifacts / "report.json"));
  const json::array& runs = report.at("runs").as_array();
  ASSERT_EQ(runs.size(), cases.size() * 2 * 2);
  for (const auto& item : runs) {
    const json::object& result = item.as_object();
    const std::string name = text_of(result.at("page"));
    auto page = std::find_if(cases.begin(), cases.end(),
                             [&](const PageCase& candidate) { return candidate.name == name; });
    ASSERT_NE(page, cases.end()) << name;
    judge(result, *page);
  }
}

TEST(AccessibilityTest, EveryPageKindPassesInBothSchemesAndWidths) {
  ServerProcess server(fixture_server());
  TempDir scratch;
  std::vector<PageCase> cases = page_cases();
  for (PageCase& made : version_page_cases(server, scratch.path())) cases.push_back(std::move(made));
  check_pages(server, cases, PELK_A11Y_ARTIFACTS_DIR);
}

// The list of a server with nothing on it yet, which teaches the first push.
TEST(AccessibilityTest, EmptyServerPassesInBothSchemesAndWidths) {
  ServerOptions options;
  options.directories = {"data/repos"};
  ServerProcess server(std::move(options));
  const std::vector<PageCase> cases = {
      {"packages-empty", "/packages", 200, 1, {".first-package pre code", "input#package-search"}},
  };
  check_pages(server, cases, fs::path(PELK_A11Y_ARTIFACTS_DIR).parent_path() / "a11y-artifacts-empty");
}

// The first view of a source file stays light: the page, its stylesheet, its script and the
// highlighter's core with the one grammar the file needs, compressed; a second view takes every
// static file from the browser's cache without asking the server again.
TEST(PageWeightTest, FileViewLoadsLightAndAgainFromTheCache) {
  constexpr double kFirstLoadLimit = 150 * 1000;  // bytes transferred
  const fs::path browser_dir = source_path("tests/browser");
  const std::optional<fs::path> node = find_on_path("node");
  ASSERT_TRUE(node.has_value()) << "Node.js is not installed: " << kInstallHint;
  ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is not installed: " << kInstallHint;
  const fs::path artifacts = fs::path(PELK_A11Y_ARTIFACTS_DIR).parent_path() / "page-weight";
  fs::remove_all(artifacts);
  fs::create_directories(artifacts);

  ServerProcess server(fixture_server());
  const std::string url = fmt::format("http://127.0.0.1:{}/packages/widget/files/src/main.c", server.port());
  const fs::path log = artifacts / "report.json";
  BoundedRun bounded = run_bounded({node->string(), (browser_dir / "page_visit.js").string(), "transfers", url,
                                    (artifacts / "source.png").string()},
                                   log, false, kRunLimit);
  ASSERT_FALSE(bounded.timed_out);
  ASSERT_EQ(bounded.exit_status, 0) << read_file(log);
  std::cout << "Transfer report: " << log.string() << "\n";
  const json::object report = json::parse(read_file(log)).as_object();

  const double first = number_of(report.at("first_bytes"));
  EXPECT_GT(first, 0.0);
  EXPECT_LE(first, kFirstLoadLimit) << json::serialize(report.at("first_requests"));
  EXPECT_GT(number_of(report.at("highlighted_keywords")), 0.0) << "the grammar did not load";
  const json::array& requests = report.at("first_requests").as_array();
  EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const json::value& request) {
    return text_of(request.at("url")).find("/static/vendor/highlight.min.") != std::string::npos;
  })) << "the whole highlighter bundle was loaded";
  EXPECT_TRUE(report.at("second_static_asked").as_array().empty())
      << "asked again: " << joined_strings(report.at("second_static_asked").as_array());
  EXPECT_GE(report.at("second_static_cached").as_array().size(), 4u);  // stylesheet, script, core, grammar
  EXPECT_TRUE(server.running());
}

}  // namespace
}  // namespace pelk::test
