#include "pages/package_pages.h"

#include "api/error_response.h"
#include "pages/build_time.h"
#include "pages/file_presentation.h"
#include "pages/highlighter_scripts.h"
#include "package/model.h"
#include "package/package_list.h"
#include "package/package_search.h"
#include "pages/package_list_page.h"
#include "pages/package_overview.h"
#include "pages/package_state.h"
#include "pages/page_render.h"
#include "pelk_common/files.h"
#include "pages/text_quote.h"
#include "pelk_common/log.h"
#include "pelk_common/utf8.h"
#include "store/snapshot_files.h"
#include "store/snapshot_reader.h"
#include "store/version_history.h"
#include "web/content_encoding.h"
#include "web/response_cache.h"
#include "web/router.h"
#include "web/templates.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace pelk {
namespace {

web::Response internal_error() { return failed_page(); }

// Writes the line as one unit under stdio's lock of standard output, which the logger's writes
// take too, so no log line lands inside it.
void write_view_line(std::string_view configured_name) {
  std::string line = package_view_line(configured_name);
  line += '\n';
  ::flockfile(stdout);
  errno = 0;
  std::size_t written = ::fwrite_unlocked(line.data(), 1, line.size(), stdout);
  bool failed = written != line.size() || ::fflush_unlocked(stdout) == EOF;
  int error_number = errno;
  if (failed) {
    // What could not be written is dropped, so a dead standard output does not keep a full buffer.
    ::__fpurge(stdout);
    ::clearerr_unlocked(stdout);
  }
  ::funlockfile(stdout);
  // A closed standard output swallows the line; any other failure fails the request.
  if (failed && error_number != EBADF) {
    throw std::system_error(error_number, std::generic_category(), "failed printing to stdout");
  }
}

// "http://HOST" of the request, for commands to copy; a Host header with anything but the
// characters of a host name and port is not repeated (the command would carry it into a shell).
std::string request_origin(const web::RequestHeader& header) {
  std::string_view host = header[web::http::field::host];
  bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  std::string scheme = header["X-Forwarded-Proto"] == "https" ? "https" : "http";
  return scheme + "://" + (plain ? std::string(host) : std::string("localhost"));
}

// Paths of Pelk.toml's binaries are relative to the snapshot's top; "./" and "/" before them are
// dropped for the link.
std::string_view snapshot_relative(std::string_view path) {
  while (path.starts_with("./") || path.starts_with("/")) path.remove_prefix(path.front() == '/' ? 1 : 2);
  return path;
}

// `path` of Pelk.toml, cleaned as the file browser cleans it, when it names a file or folder in
// `snapshot`; none when it is missing or would lead out of the tree.
std::optional<std::string> present_path(const store::OpenSnapshot& snapshot, std::string_view path) {
  std::vector<std::string> segments;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  auto cleaned = web::clean_tree_path(segments);
  if (!cleaned) return std::nullopt;
  if (!store::open_beneath(snapshot, *cleaned)) return std::nullopt;
  return std::move(*cleaned);
}

// Each top-level file's size as people read it ("1.2 KiB"), so that pages show it without scripts.
void add_size_texts(boost::json::array& files, const Package& package) {
  for (std::size_t i = 0; i < files.size() && i < package.files.size(); ++i) {
    files[i].as_object()["size_text"] = human_size(package.files[i].size);
  }
}

// Links of the package page, made from the directory name (the configured name may differ): the
// browser, each top-level entry and binary in it, the pull and the command that runs it.
void add_package_links(boost::json::object& page, std::string_view name, const Package& package,
                       const web::RequestHeader& header, const store::OpenSnapshot* snapshot) {
  const std::string package_href = "/packages/" + encode_url_path(name);
  const std::string pull_href = "/api/pkg/" + encode_url_path(name) + "/pull";
  page["package_href"] = package_href;
  page["files_href"] = package_href + "/files/";
  // The directory name is the package's identity; the configured name a label when it differs.
  const std::string directory_name = to_utf8_lossy(name);
  page["directory_name"] = directory_name;
  page["config_name_label"] = package.config.name != directory_name ? boost::json::value(package.config.name)
                                                                     : boost::json::value(nullptr);
  page["pull_href"] = pull_href;
  page["pull_command"] = fmt::format("curl -o {} {}{}", shell_word(std::string(name) + ".tar.gz"),
                                     request_origin(header), pull_href);
  page["archive_name"] = std::string(name) + ".tar.gz";
  page["pelk_command"] = fmt::format("pelk pull {} --url {}", shell_word(name), request_origin(header));

  boost::json::object& context = page["package"].as_object();
  boost::json::array& files = context["files"].as_array();
  for (std::size_t i = 0; i < files.size() && i < package.files.size(); ++i) {
    boost::json::object& entry = files[i].as_object();
    entry["href"] = package_href + "/files/" + encode_url_path(package.files[i].name);
  }
  add_size_texts(files, package);
  boost::json::array& binaries = context["config"].as_object()["binaries"].as_array();
  for (std::size_t i = 0; i < binaries.size() && i < package.config.binaries.size(); ++i) {
    std::string_view path = snapshot_relative(package.config.binaries[i].path);
    boost::json::object& binary = binaries[i].as_object();
    // A path the snapshot lacks is said to be missing rather than linked to a page that says so.
    std::optional<std::string> present = snapshot == nullptr ? std::optional<std::string>(path) : present_path(*snapshot, path);
    binary["missing"] = !path.empty() && !present;
    binary["href"] = path.empty() || !present ? boost::json::value(nullptr)
                                              : boost::json::value(package_href + "/files/" + encode_url_path(*present));
  }
}

boost::json::value time_context(const ShownTime& shown) {
  return boost::json::object{{"datetime", shown.datetime}, {"exact", shown.exact}};
}

// The latest build's date read as a time, when it is one, and the time the snapshot was pushed:
// its tree's status change, which unpacking and the swap that brought it in made.
void add_times(boost::json::object& page, const Package& package, const store::OpenSnapshot* snapshot) {
  std::optional<ShownTime> built;
  if (package.meta.latest_build_date) built = shown_time(*package.meta.latest_build_date);
  page["build_time"] = built ? time_context(*built) : boost::json::value(nullptr);
  struct stat tree {};
  if (snapshot != nullptr && ::fstat(snapshot->tree_fd(), &tree) == 0) {
    const std::int64_t millis = static_cast<std::int64_t>(tree.st_ctim.tv_sec) * 1000 + tree.st_ctim.tv_nsec / 1000000;
    page["push_time"] = time_context(shown_time(millis));
  } else {
    page["push_time"] = nullptr;
  }
}

// The package page lists this many of the newest stored versions, linking the rest.
constexpr std::size_t kRecentVersionsShown = 5;

// The newest stored versions as `recent_versions`: null when the package keeps fewer than two
// (history off, or a first push), since one version is the snapshot the page already shows.
// A kept page stays right: every push or restore that changes the list replaces the tree.
void add_recent_versions(boost::json::object& page, std::string_view name) {
  const std::string package_directory = package_dir(name);
  const auto listed = store::list_versions(package_directory);
  if (listed.size() < 2) {
    page["recent_versions"] = nullptr;
    return;
  }
  const std::string base = "/packages/" + encode_url_path(name);
  boost::json::array versions;
  for (std::size_t i = 0; i < listed.size() && i < kRecentVersionsShown; ++i) {
    const store::VersionRecord& record = listed[i].record;
    const ShownTime pushed = shown_time(record.pushed_ns / 1000000);
    versions.push_back(boost::json::object{
        {"id", record.id},
        {"short_id", record.id.substr(0, 12)},
        {"current", listed[i].current},
        {"pushed", time_context(pushed)},
        {"pusher", record.pusher.empty() ? boost::json::value(nullptr) : boost::json::value(record.pusher)},
        {"files_href", base + "/versions/" + record.id + "/files/"}});
  }
  page["recent_versions"] = boost::json::object{
      {"versions", std::move(versions)},
      {"count_text", fmt::format("{} versions", listed.size())},
      {"all_href", base + "/versions"}};
}

boost::json::value overview_context(const PackageOverview& overview, boost::json::storage_ptr storage) {
  boost::json::object context(storage);
  if (overview.file_count) {
    context["file_count"] = *overview.file_count;
    context["file_count_text"] = fmt::format("{} {}", *overview.file_count, *overview.file_count == 1 ? "file" : "files");
    context["total_size_text"] = human_size(overview.total_bytes.value_or(0));
    context["total_bytes"] = overview.total_bytes.value_or(0);
  }
  if (overview.readme) {
    const PackageReadme& readme = *overview.readme;
    boost::json::object shown(storage);
    shown["file_name"] = readme.file_name;
    shown["markdown"] = readme.markdown;
    shown["html"] = readme.html;
    // The highlighter is loaded only for a README with fenced code that names its language, and
    // then only the grammars it names.
    shown["has_code"] = readme.markdown && readme.has_code;
    if (readme.markdown && readme.has_code) shown["script_hrefs"] = markdown_highlighter_scripts(readme.html);
    shown["text"] = readme.text;
    shown["truncated"] = readme.truncated;
    shown["text_reason"] = readme.text_reason.empty() ? boost::json::value(nullptr) : boost::json::value(readme.text_reason);
    shown["limit_text"] = human_size(readme.shown_limit);
    context["readme"] = std::move(shown);
  } else {
    context["readme"] = nullptr;
  }
  return context;
}

}  // namespace

std::string package_view_line(std::string_view configured_name) { return escape_controls(configured_name); }

// How to make the first package, for a list with no package at all and no search: the commands
// name this server as the request reached it. Null otherwise.
boost::json::value empty_server_context(bool empty, const web::RequestHeader& header) {
  if (!empty) return nullptr;
  const std::string origin = request_origin(header);
  boost::json::object steps;
  steps["pelk_commands"] = fmt::format("pelk --url {0} create hello\npelk --url {0} push hello", origin);
  steps["curl_commands"] = fmt::format(
      "curl -X POST {0}/api/pkg -d '{{\"name\": \"hello\"}}'\n"
      "tar -czf hello.tar.gz -C hello .\n"
      "curl --data-binary @hello.tar.gz {0}/api/pkg/hello/push",
      origin);
  return steps;
}

web::Outcome search_packages(web::RequestContext& context) {
  const std::optional<std::string>& query = context.params.query_value("q");
  const ListOptions options = list_options(context.header.target());
  auto& log = logger(LogTarget::server);

  const PackageSearch search(query);
  std::vector<ListedPackage> found;
  auto listed = visit_listed_packages([&](std::string_view directory_name, const PelkConfig& config) {
    std::string description = config.description.value_or("");
    // A description is outside text of any size: a short excerpt, and only for those who ask.
    if (log.should_log(spdlog::level::debug)) {
      log.debug("listed {}: {}", escape_controls(directory_name), log_excerpt(description));
    }
    const std::optional<SearchRank> rank = search.rank(directory_name, config.name, description);
    if (!rank) return;
    found.push_back(ListedPackage{std::string(directory_name), config.name, std::move(description),
                                  read_build_fields(directory_name), *rank});
  });
  if (!listed) return internal_error();

  sort_listed(found, options.sort);
  const ListPage shown = list_page(found.size(), options.page);
  const std::size_t page_number = shown.number;
  const std::size_t page_count = shown.count;

  boost::json::array packages;
  for (std::size_t i = shown.first; i < shown.end; ++i) packages.push_back(listed_context(found[i]));

  boost::json::object page;
  page["packages"] = std::move(packages);
  page["query"] = query.value_or("");
  page["has_query"] = query && !query->empty();
  page["total"] = found.size();
  page["total_text"] = fmt::format("{} {}", found.size(), found.size() == 1 ? "package" : "packages");
  page["sort"] = options.sort == ListSort::date ? "date" : "name";
  page["sort_by_date"] = options.sort == ListSort::date;
  page["page"] = page_number;
  page["page_count"] = page_count;
  page["first_shown"] = found.empty() ? 0 : shown.first + 1;
  page["last_shown"] = shown.end;
  page["previous_href"] = page_number > 1 ? boost::json::value(list_href(query, options.sort, page_number - 1))
                                          : boost::json::value(nullptr);
  page["next_href"] = page_number < page_count ? boost::json::value(list_href(query, options.sort, page_number + 1))
                                               : boost::json::value(nullptr);
  page["paged"] = page_count > 1;
  page["page_links"] = pager_links(query, options.sort, page_number, page_count);
  page["empty_server"] = empty_server_context(found.empty() && !(query && !query->empty()), context.header);
  page["by_name_href"] = list_href(query, ListSort::name, 1);
  page["by_date_href"] = list_href(query, ListSort::date, 1);
  return render_page(context, "packages", page);
}

// Package pages kept rendered, by package and the origin their pull command names.
web::ResponseCache& kept_package_pages() {
  static web::ResponseCache cache(16 << 20);
  return cache;
}

// The files a package page shows, with their stamps now: Pelk.toml, Package.toml and each top
// entry of the tree (the README among them). Whether entries came or went, the tree's own stamp
// tells. None when one of them cannot be looked at.
std::optional<std::vector<web::ResponseSource>> package_page_sources(std::string_view name, const Package& package) {
  std::vector<std::string> paths = {snapshot_dir(name) + "/Pelk.toml", meta_path(name)};
  for (const FileEntry& entry : package.files) paths.push_back(entry.path);
  std::vector<web::ResponseSource> sources;
  for (std::string& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    sources.push_back(web::ResponseSource{std::move(path), FileStamp::of(status)});
  }
  return sources;
}

namespace {

// The key of a kept package page: the package, the origin its pull command names, and whether
// it is kept compressed (for clients that take gzip, when pages are compressed).
std::string package_page_key(const web::RequestContext& context, bool compress) {
  const bool gzip = compress && web::accepts_gzip(context.header[web::http::field::accept_encoding]);
  return fmt::format("{}\n{}\n{}", context.params.segment("name"), request_origin(context.header),
                     gzip ? "gzip" : "identity");
}

// The kept page of the package's current tree, when the tree and the files the page shows kept
// their stamps; writes the view's line as a rendered page does.
std::optional<web::Response> kept_package_page(const web::RequestContext& context, bool compress) {
  const std::string& name = context.params.segment("name");
  struct stat status {};
  if (::stat(snapshot_dir(name).c_str(), &status) != 0) return std::nullopt;
  auto kept = kept_package_pages().find(package_page_key(context, compress), FileStamp::of(status));
  if (!kept) return std::nullopt;
  write_view_line(kept->label);
  return std::move(kept->response);
}

web::Outcome package_page(web::RequestContext& context, bool compress) {
  const std::string& name = context.params.segment("name");
  if (!package_exists(name)) return missing_package_page(context, name);

  // A page kept for this tree whose files all kept their stamps is the page this view would make.
  const web::ReadMark read_at = kept_package_pages().mark_read();
  const std::string kept_key = package_page_key(context, compress);
  std::optional<FileStamp> tree;
  if (struct stat status {}; ::stat(snapshot_dir(name).c_str(), &status) == 0) tree = FileStamp::of(status);
  if (tree) {
    if (auto kept = kept_package_pages().find(kept_key, *tree)) {
      write_view_line(kept->label);
      return std::move(kept->response);
    }
  }

  // Only a package with no kept page can be one that is not finished (a kept page's Pelk.toml and
  // Package.toml still exist).
  if (auto state = unfinished_state(name)) return package_state_page(context, name, *state);
  // Everything the page shows of the snapshot comes from this one tree, whatever pushes do meanwhile.
  auto snapshot = store::OpenSnapshot::open(name);
  auto package = snapshot ? load_package_from(name, snapshot->tree_fd()) : load_package(name);
  if (!package) return failed_page();

  write_view_line(package->config.name);

  unsigned char scratch[8192];  // the context's memory while the page renders
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::object page(&memory);
  page["parent_path"] = "";
  page["current_path"] = "/";
  page["package"] = to_context(*package, &memory);
  add_package_links(page, name, *package, context.header, snapshot ? &*snapshot : nullptr);
  add_times(page, *package, snapshot ? &*snapshot : nullptr);
  add_recent_versions(page, name);

  // The overview (README, totals) is an extra: a snapshot that cannot be opened just leaves it out.
  // Most views find it cached for the opened tree.
  std::shared_ptr<const PackageOverview> overview;
  if (snapshot) overview = package_overview_cache().overview(name, *snapshot);
  if (overview) page["overview"] = overview_context(*overview, &memory);
  web::Response response = render_page(context, "package_home", page);
  // Compressed here rather than after the handler, so that the kept page is kept as it is sent.
  if (compress) web::compress_if_accepted(response, context.header);
  if (tree && response.status == web::http::status::ok) {
    if (auto sources = package_page_sources(name, *package)) {
      kept_package_pages().keep(kept_key, *tree, std::move(*sources), read_at, web::KeptResponse{response, package->config.name});
    }
  }
  return response;
}

}  // namespace

web::Handler make_package_page(bool compress) {
  return [compress](web::RequestContext& context) { return package_page(context, compress); };
}

web::QuickHandler make_kept_package_page(bool compress) {
  return [compress](web::RequestContext& context) { return kept_package_page(context, compress); };
}


web::Outcome repo_file(web::RequestContext& context) {
  const std::string& name = context.params.segment("name");
  if (package_exists(name)) {
    if (auto state = unfinished_state(name)) return package_state_page(context, name, *state);
  }
  auto package = load_package(name);
  if (!package) return failed_page();

  unsigned char scratch[8192];  // the context's memory while the page renders
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::object page(&memory);
  page["package"] = to_context(*package, &memory);
  add_size_texts(page["package"].as_object()["files"].as_array(), *package);
  page["directory_name"] = to_utf8_lossy(name);
  page["package_href"] = "/packages/" + encode_url_path(name);
  page["config_name_label"] = package->config.name != to_utf8_lossy(name) ? boost::json::value(package->config.name)
                                                                          : boost::json::value(nullptr);
  // The requested path, shown and linked into the file browser without looking it up: the file
  // browser says whether it is there.
  const std::string& path = context.params.segment("path");
  page["requested_path"] = "/" + to_utf8_lossy(path);
  page["requested_files_href"] = "/packages/" + encode_url_path(name) + "/files/" + encode_url_path(path);
  return render_page(context, "file", page);
}

// The plain-text answers keep their fixed bodies; a Link header points on to the package's files.
web::Response with_file_browser_link(web::Response response, std::string_view name) {
  response.headers.set(web::http::field::link,
                       fmt::format("</packages/{}/files/>; rel=\"alternate\"; type=\"text/html\"", encode_url_path(name)));
  return response;
}

web::Outcome search_repo_files(web::RequestContext& context) {
  const std::optional<std::string>& query = context.params.query_value("q");
  std::string shown = query ? "Some(" + quote_text(*query) + ")" : std::string("None");
  return with_file_browser_link(web::Response::text("Search within " + context.params.segment("name") + " for " + shown),
                                context.params.segment("name"));
}

web::Outcome redirect_to_packages(web::RequestContext&) {
  web::Response response = web::Response::empty(web::http::status::found);
  response.headers.set(web::http::field::location, "/packages");
  return response;
}

web::Outcome list_artifacts(web::RequestContext& context) {
  return with_file_browser_link(web::Response::text("Artifacts for package " + context.params.segment("name")),
                                context.params.segment("name"));
}

web::Outcome artifact_detail(web::RequestContext& context) {
  return with_file_browser_link(
      web::Response::text(fmt::format("Artifact {} details for package {}", context.params.number("id"),
                                      context.params.segment("name"))),
      context.params.segment("name"));
}

}  // namespace pelk
