#include "pages/file_pages.h"

#include "api/error_response.h"
#include "pages/file_presentation.h"
#include "pages/highlighter_scripts.h"
#include "package/model.h"
#include "pages/package_state.h"
#include "pages/page_render.h"
#include "pages/readme_markdown.h"
#include "pelk_common/log.h"
#include "pelk_common/utf8.h"
#include "store/snapshot_files.h"
#include "store/snapshot_reader.h"
#include "store/version_history.h"
#include "web/content_encoding.h"
#include "web/response_cache.h"
#include "web/static_files.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace http = web::http;
using store::EntryKind;

// A folder shows at most this many entries; more would make a page nobody reads.
constexpr std::size_t kMaxListedEntries = 5000;

// Breadcrumbs of a deep path: this many folders from the top and from the bottom, one between.
constexpr std::size_t kLeadingCrumbs = 3;
constexpr std::size_t kTrailingCrumbs = 5;

bool is_outside_or_missing(const std::error_code& error) {
  const int number = error.value();
  return number == ENOENT || number == ENOTDIR || number == EXDEV || number == ELOOP || number == ENAMETOOLONG;
}

web::Response internal_error(std::string_view what, std::string_view package, const std::error_code& error) {
  logger(LogTarget::server).warn("failed to {} in package {}: {}", what, escape_controls(package),
                                 os_error_text(error.value()));
  return failed_page();
}

std::string_view last_segment(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string join_relative(std::string_view directory, std::string_view name) {
  return directory.empty() ? std::string(name) : fmt::format("{}/{}", directory, name);
}

// True when the browser's routes accept `name` as a path segment as it is: every name a folder
// lists but "." and "..", which a listing never holds.
bool is_linkable(const std::string& name) {
  auto cleaned = web::clean_tree_path({name});
  return cleaned && *cleaned == name;
}

// The fields every browser page has: names, the links up the path, the raw and download links.
struct PageBase {
  std::string package_dir;   // the directory name, as in the request
  std::string package_name;  // the configured name, shown beside the directory name when it differs
  std::string path;          // the cleaned relative path, "" at the top
  std::string href_base;     // "/packages/DIR"
  // Where the file and raw links lead: href_base, or "/packages/DIR/versions/ID" at a stored version.
  std::string tree_href;
  std::uint64_t tree_inode = 0;  // of the tree opened, to find the stored version it is
};

// Where links that must keep showing the same lines after later pushes lead: tree_href at a
// stored version; for the current tree, its stored version's when it is one (the record names the
// tree's inode: the one opened, unless a push came between), else tree_href. Reads the package's
// version records: only for a page that is being made.
std::string pinned_tree_href(const PageBase& base) {
  if (base.tree_href != base.href_base) return base.tree_href;
  auto current = store::current_version(package_dir(base.package_dir));
  if (!current || current->tree_inode != base.tree_inode) return base.tree_href;
  return base.href_base + "/versions/" + current->id;
}

std::string files_href(const PageBase& base, std::string_view relative) {
  return fmt::format("{}/files/{}", base.tree_href, encode_url_path(relative));
}

// The tree a browser request reads: the current snapshot, or the stored version its route names
// (GET /packages/NAME/versions/ID/...), held open for the request. ENOENT when there is none.
std::expected<store::OpenSnapshot, std::error_code> open_browsed_tree(const web::RequestContext& context,
                                                                     const std::string& name) {
  auto id = context.params.segments.find("id");
  if (id == context.params.segments.end()) return store::OpenSnapshot::open(name);
  auto version = store::open_version(package_dir(name), id->second);
  if (!version) return std::unexpected(version.error());
  return std::move(version->tree);
}

boost::json::object common_fields(const PageBase& base) {
  boost::json::object page;
  // The directory name is the package's identity; the configured name a label when it differs.
  const std::string directory_name = to_utf8_lossy(base.package_dir);
  page["package_name"] = directory_name;
  page["config_name"] = base.package_name != directory_name ? boost::json::value(base.package_name)
                                                            : boost::json::value(nullptr);
  page["package_href"] = base.href_base;
  page["path"] = base.path;
  page["title_path"] = base.path.empty() ? std::string("/") : base.path;
  page["root_href"] = files_href(base, "");
  page["at_top"] = base.path.empty();

  // The links up the path. Each link holds the path so far, so a deep path shows its first and
  // last folders and one link for those between: the crumbs stay a few times the path's length.
  std::vector<std::string_view> segments;
  for (std::string_view rest = base.path; !rest.empty();) {
    std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::size_t count = segments.size();
  const bool elided = count > kLeadingCrumbs + kTrailingCrumbs + 1;
  boost::json::array crumbs;
  std::string walked;
  for (std::size_t i = 0; i < count; ++i) {
    walked = join_relative(walked, segments[i]);
    const bool hidden = elided && i >= kLeadingCrumbs && i + kTrailingCrumbs < count;
    // The last hidden folder stands for all of them.
    if (hidden && i + kTrailingCrumbs + 1 != count) continue;
    boost::json::object crumb;
    crumb["name"] = hidden ? std::string_view("\u2026") : segments[i];
    if (i + 1 < count) crumb["href"] = files_href(base, walked);  // the last one is this page
    crumbs.push_back(std::move(crumb));
  }
  page["breadcrumbs"] = std::move(crumbs);
  if (base.path.empty()) {
    page["parent_href"] = nullptr;
  } else {
    page["parent_href"] = files_href(base, parent_of(base.path));
  }
  return page;
}

web::Response directory_page(web::RequestContext& context, const PageBase& base,
                             const store::DirectoryListing& listing) {
  boost::json::object page = common_fields(base);
  boost::json::array entries;
  std::uint64_t total = 0;
  for (const store::DirectoryEntry& entry : listing.entries) {
    boost::json::object row;
    row["name"] = entry.name;
    row["is_dir"] = entry.kind == EntryKind::directory;
    row["is_file"] = entry.kind == EntryKind::file;
    if (is_linkable(entry.name) && entry.kind != EntryKind::unreadable) {
      row["href"] = files_href(base, join_relative(base.path, entry.name));
    } else {
      row["href"] = nullptr;
    }
    if (entry.kind == EntryKind::file) {
      row["size"] = entry.size;
      row["size_text"] = human_size(entry.size);
      total += entry.size;
    }
    entries.push_back(std::move(row));
  }
  page["entry_count"] = listing.entries.size();
  page["entry_count_text"] =
      fmt::format("{} {}", listing.entries.size(), listing.entries.size() == 1 ? "entry" : "entries");
  page["entries"] = std::move(entries);
  page["total_size_text"] = human_size(total);
  page["truncated"] = listing.truncated;
  page["max_entries"] = kMaxListedEntries;
  return render_page(context, "directory", page);
}

// Line numbers as anchors, one per line, so that "#L12" links a line. Only digits are inserted.
std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::string line_number_links(std::size_t lines) {
  std::string html;
  html.reserve(lines * 32);
  for (std::size_t line = 1; line <= lines; ++line) {
    html += fmt::format("<a id=\"L{0}\" href=\"#L{0}\">{0}</a>\n", line);
  }
  return html;
}

// Text longer than this is shown without highlighting.
constexpr std::size_t kMaxHighlightedBytes = 256 * 1024;

// Views of text files from this size on are kept rendered; smaller ones render in microseconds.
constexpr std::uint64_t kKeptViewSize = 64 * 1024;

// Rendered views of large text files, in each form they were sent in.
web::ResponseCache& kept_file_views() {
  static web::ResponseCache cache(64 << 20);
  return cache;
}

// True when the request asks for a Markdown file's source rather than its rendering ("?plain=1").
bool asks_for_source(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  for (const auto& param : url->params()) {
    if (param.key == "plain") return param.value == "1";
  }
  return false;
}

// The rendered view of a Markdown file, or the reason it is shown as source; the links between
// the two views.
void add_markdown_view(boost::json::object& view, const PageBase& base, const std::string& shown, bool source) {
  const std::string page_href = files_href(base, base.path);
  boost::json::object markdown;
  markdown["rendered_href"] = page_href;
  markdown["source_href"] = page_href + "?plain=1";
  markdown["showing_source"] = source;
  markdown["html"] = nullptr;
  markdown["refusal"] = nullptr;
  if (!source) {
    const std::string files_root = base.href_base + "/files/";
    const std::string raw_root = base.href_base + "/raw/";
    auto html = markdown_to_safe_html(shown, MarkdownPlacement{files_root, raw_root, parent_of(base.path)});
    if (html) {
      markdown["html"] = std::move(*html);
    } else {
      markdown["refusal"] = refusal_text(html.error());
    }
  }
  view["show_code"] = markdown["html"].is_null();
  view["markdown"] = std::move(markdown);
}

// The highlighter's scripts for a text view, in the order they run; null when nothing in the view
// is highlighted, so the page loads none of it.
boost::json::value highlighter_of(const boost::json::value& text) {
  if (!text.is_object()) return nullptr;
  const boost::json::object& view = text.get_object();
  const boost::json::value* markdown = view.if_contains("markdown");
  const boost::json::value* html = markdown && markdown->is_object() ? markdown->get_object().if_contains("html") : nullptr;
  const boost::json::value* language = view.if_contains("language");
  boost::json::array scripts;
  if (html && html->is_string()) {
    scripts = markdown_highlighter_scripts(html->get_string());
  } else if (view.at("show_code").as_bool() && language && language->is_string()) {
    scripts = code_highlighter_scripts(language->get_string());
  }
  if (scripts.empty()) return nullptr;
  boost::json::object highlighter;
  highlighter["script_hrefs"] = std::move(scripts);
  return highlighter;
}

web::Response file_page(web::RequestContext& context, const PageBase& base, const store::OpenedEntry& file,
                        const FilePageSettings& settings) {
  const web::ReadMark read_at = kept_file_views().mark_read();
  const FileStamp stamp = FileStamp::of(file.status);
  const bool keepable = file.size >= kKeptViewSize;
  const std::string_view file_name = last_segment(base.path);
  const bool markdown_source = is_markdown_file_name(file_name) && asks_for_source(context.header.target());
  std::string kept_key;
  if (keepable) {
    const bool gzip = settings.compress && web::accepts_gzip(context.header[web::http::field::accept_encoding]);
    // The page shows the package's configured name beside the path.
    kept_key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", base.package_dir, base.path, base.package_name,
                           gzip ? "gzip" : "identity", markdown_source ? "source" : "view", base.tree_href);
    if (auto kept = kept_file_views().find(kept_key, stamp)) return std::move(kept->response);
  }

  boost::json::object page = common_fields(base);
  page["file_name"] = file_name;
  page["size"] = file.size;
  page["size_text"] = human_size(file.size);
  page["raw_href"] = fmt::format("{}/raw/{}", base.tree_href, encode_url_path(base.path));
  page["permalink_href"] = fmt::format("{}/files/{}", pinned_tree_href(base), encode_url_path(base.path));

  const bool fits = file.size <= settings.file_view_limit;
  auto content = store::read_prefix(file, fits ? static_cast<std::size_t>(file.size) : kTextSniffBytes);
  if (!content) return internal_error("read a file", base.package_dir, content.error());
  std::string_view sniffed = std::string_view(*content).substr(0, kTextSniffBytes);
  const std::optional<TextEncoding> encoding = detect_text_encoding(sniffed, sniffed.size() == file.size);
  const bool text = encoding.has_value();
  // Images are shown from their raw bytes; an SVG only ever as an image (raw_file).
  const bool image = is_previewable_image_name(file_name);
  page["image_href"] = image ? boost::json::value(page["raw_href"]) : boost::json::value(nullptr);

  page["text"] = nullptr;
  page["summary"] = nullptr;
  std::string shown = fits && text ? decode_text(*content, *encoding) : std::string();
  const std::size_t lines = fits && text ? line_count(shown) : 0;
  if (fits && text && lines <= kMaxViewLines) {
    boost::json::object view;
    view["line_numbers_html"] = line_number_links(lines);
    std::string_view language = highlight_language(file_name);
    // Highlighting a large file would hold the browser for seconds: it is shown plain, and says so.
    const bool highlight_skipped = !language.empty() && shown.size() > kMaxHighlightedBytes;
    if (highlight_skipped) language = {};
    view["language"] = language.empty() ? boost::json::value(nullptr) : boost::json::value(language);
    view["highlight_skipped"] = highlight_skipped;
    view["highlight_limit_text"] = human_size(kMaxHighlightedBytes);
    view["encoding"] = *encoding == TextEncoding::utf8 ? boost::json::value(nullptr)
                                                       : boost::json::value(encoding_name(*encoding));
    view["empty"] = shown.empty();
    view["show_code"] = true;
    view["markdown"] = nullptr;
    if (is_markdown_file_name(file_name) && !shown.empty()) add_markdown_view(view, base, shown, markdown_source);
    view["content"] = std::move(shown);
    page["text"] = std::move(view);
  } else {
    boost::json::object summary;
    summary["binary"] = !text && !image;
    summary["too_large"] = text && !fits;  // a large text file
    summary["too_many_lines"] = text && fits;
    summary["line_count"] = lines;
    summary["max_lines"] = kMaxViewLines;
    summary["limit_text"] = human_size(settings.file_view_limit);
    page["summary"] = std::move(summary);
  }
  page["highlighter"] = highlighter_of(page["text"]);
  web::Response response = render_page(context, "file_view", page);
  if (keepable && fits && text && lines <= kMaxViewLines && response.status == web::http::status::ok) {
    if (settings.compress) web::compress_if_accepted(response, context.header);
    kept_file_views().keep(kept_key, stamp, {}, read_at, web::KeptResponse{response, {}});
  }
  return response;
}

// The path that was asked for does not exist in the tree (or leaves it).
web::Response missing_path_page(const web::RequestContext& context, const PageBase& base) {
  boost::json::object page;
  page["package_name"] = to_utf8_lossy(base.package_dir);
  page["package_href"] = base.href_base;
  page["missing_path"] = base.path;
  page["root_href"] = files_href(base, "");
  return not_found_page(context, page);
}

web::Outcome browse(web::RequestContext& context, const FilePageSettings& settings) {
  const std::string& name = context.params.segment("name");
  if (!package_exists(name)) return missing_package_page(context, name);
  if (auto state = unfinished_state(name)) return package_state_page(context, name, *state);
  auto package = load_package(name, SnapshotEntries::checked);
  if (!package) return failed_page();

  PageBase base{name, package->config.name, context.params.segment("path"),
                "/packages/" + boost::urls::encode(name, boost::urls::unreserved_chars), ""};
  base.tree_href = base.href_base;
  if (auto id = context.params.segments.find("id"); id != context.params.segments.end()) {
    base.tree_href += "/versions/" + boost::urls::encode(id->second, boost::urls::unreserved_chars);
  }
  auto snapshot = open_browsed_tree(context, name);
  if (!snapshot) {
    if (snapshot.error().value() == ENOENT) return missing_path_page(context, base);
    return internal_error("open the snapshot", name, snapshot.error());
  }
  base.tree_inode = snapshot->identity().second;
  auto entry = store::open_beneath(*snapshot, base.path);
  if (!entry) {
    if (is_outside_or_missing(entry.error())) return missing_path_page(context, base);
    return internal_error("open a path", name, entry.error());
  }
  if (entry->kind == EntryKind::directory) {
    auto listing = store::list_directory(*snapshot, base.path, *entry, kMaxListedEntries);
    if (!listing) return internal_error("list a folder", name, listing.error());
    return directory_page(context, base, *listing);
  }
  if (entry->kind == EntryKind::file) return file_page(context, base, *entry, settings);
  return missing_path_page(context, base);
}

// "text/plain" with the text's charset for text; the extension's type otherwise, except that a
// text or markup type for bytes that are not text falls back to a plain byte stream. An SVG is an
// image whatever its bytes: pages show it only through <img>, which runs none of its scripts.
std::string raw_content_type(std::optional<TextEncoding> text, std::string_view file_name) {
  if (lowered_file_extension(file_name) == "svg") return "image/svg+xml";
  if (text) return fmt::format("text/plain; charset={}", charset_label(*text));
  std::string_view by_extension = web::content_type_for_extension(file_extension(file_name));
  if (by_extension.empty() || by_extension.starts_with("text/") || by_extension == "image/svg+xml" ||
      by_extension == "application/json") {
    return "application/octet-stream";
  }
  return std::string(by_extension);
}

}  // namespace

web::Handler make_file_browser(FilePageSettings settings) {
  return [settings](web::RequestContext& context) { return browse(context, settings); };
}

web::Outcome raw_file(web::RequestContext& context) {
  const std::string& name = context.params.segment("name");
  const std::string& path = context.params.segment("path");
  if (!package_exists(name)) return web::Response::document(http::status::not_found);
  auto snapshot = open_browsed_tree(context, name);
  if (!snapshot) {
    if (snapshot.error().value() == ENOENT) return web::Response::document(http::status::not_found);
    return internal_error("open the snapshot", name, snapshot.error());
  }
  auto entry = store::open_beneath(*snapshot, path);
  if (!entry) {
    if (is_outside_or_missing(entry.error())) return web::Response::document(http::status::not_found);
    return internal_error("open a path", name, entry.error());
  }
  if (entry->kind != EntryKind::file) return web::Response::document(http::status::not_found);

  auto sniffed = store::read_prefix(*entry, kTextSniffBytes);
  if (!sniffed) return internal_error("read a file", name, sniffed.error());
  const std::optional<TextEncoding> text = detect_text_encoding(*sniffed, sniffed->size() == entry->size);
  const std::string_view file_name = last_segment(path);

  web::Response response;
  response.content_type = raw_content_type(text, file_name);
  // An SVG opened on its own would be a document of this site (sandboxed by the policy below, but
  // still): it is a download there, while <img> shows it all the same.
  const bool svg = response.content_type == "image/svg+xml";
  const bool shown_inline = !svg && (text || response.content_type.starts_with("image/"));
  response.headers.set(http::field::content_disposition,
                       fmt::format("{}; filename*=UTF-8''{}", shown_inline ? "inline" : "attachment",
                                   boost::urls::encode(file_name, boost::urls::unreserved_chars)));
  response.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
  response.headers.set(http::field::etag, web::entity_tag_of(entry->status));

  boost::beast::file file;
  file.native_handle(entry->fd.release());
  auto body = std::make_shared<http::file_body::value_type>();
  boost::beast::error_code error;
  body->reset(std::move(file), error);
  if (error) return internal_error("open a file", name, std::error_code(error.value(), std::system_category()));
  response.file = std::move(body);
  return response;
}

}  // namespace pelk
