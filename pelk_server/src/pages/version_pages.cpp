#include "pages/version_pages.h"

#include "package/data_layout.h"
#include "pages/file_presentation.h"
#include "pages/page_render.h"
#include "pages/version_diff_page.h"
#include "store/version_history.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace pelk {
namespace {

constexpr std::size_t kMaxShownChanges = 2000;

std::string short_version_id(std::string_view id) { return std::string(id.substr(0, 12)); }

std::string version_time_text(std::int64_t pushed_ns) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(pushed_ns / 1000000000)));
}

// The manifest of a listed version; nullopt when it is not listed or not readable.
std::optional<Manifest> listed_manifest(const std::string& package_directory, std::string_view id) {
  if (!store::find_version(package_directory, id)) return std::nullopt;
  auto text = store::read_manifest_text(package_directory, id);
  if (!text) return std::nullopt;
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::string entry_size_text(const ManifestEntry* entry) {
  if (entry == nullptr) return "—";
  if (entry->kind == 'd') return "folder";
  if (entry->kind == 'l') return "link";
  return human_size(entry->size);
}

}  // namespace

web::Outcome package_versions(web::RequestContext& context) {
  const std::string& name = context.params.segment("name");
  if (!package_exists(name)) return missing_package_page(context, name);
  const std::string package_directory = package_dir(name);
  const std::string base = "/packages/" + encode_url_path(name);
  const std::string api = "/api/pkg/" + encode_url_path(name) + "/versions/";

  boost::json::object page;
  page["package_name"] = name;
  page["package_href"] = base;
  const auto listed = store::list_versions(package_directory);
  boost::json::array versions;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const store::VersionRecord& record = listed[i].record;
    boost::json::object version;
    version["id"] = record.id;
    version["short_id"] = short_version_id(record.id);
    version["pushed"] = version_time_text(record.pushed_ns);
    version["pusher"] = record.pusher.empty() ? std::string("—") : record.pusher;
    version["size"] = std::to_string(record.size);
    version["size_text"] = human_size(record.size);
    version["entries"] = std::to_string(record.entries);
    version["current"] = listed[i].current;
    version["pull_href"] = api + record.id + "/pull";
    version["manifest_href"] = api + record.id + "/manifest";
    version["files_href"] = base + "/versions/" + record.id + "/files/";
    if (i + 1 < listed.size()) {
      version["compare_href"] = fmt::format("{}/versions?from={}&to={}", base, listed[i + 1].record.id, record.id);
    } else {
      version["compare_href"] = nullptr;
    }
    versions.push_back(std::move(version));
  }
  page["versions"] = std::move(versions);

  const auto& from = context.params.query_value("from");
  const auto& to = context.params.query_value("to");
  page["compare"] = nullptr;
  page["missing_version"] = nullptr;
  if (from && to) {
    auto before = listed_manifest(package_directory, *from);
    auto after = listed_manifest(package_directory, *to);
    if (!before || !after) {
      // The list still helps: it is shown with the versions there are, as a 404.
      page["missing_version"] = !before ? *from : *to;
      web::Response response = render_page(context, "versions", page);
      if (response.status == web::http::status::ok) response.status = web::http::status::not_found;
      return response;
    }
    const auto changes = compare_manifests(*before, *after);
    boost::json::array shown;
    std::size_t added = 0, removed = 0, changed = 0;
    for (const auto& change : changes) {
      const char* word = "changed";
      if (change.kind == ManifestChange::Kind::added) {
        ++added;
        word = "added";
      } else if (change.kind == ManifestChange::Kind::removed) {
        ++removed;
        word = "removed";
      } else {
        ++changed;
      }
      if (shown.size() >= kMaxShownChanges) continue;
      const ManifestEntry* entry = change.after != nullptr ? change.after : change.before;
      // A file changed between the two has a line diff (which says so when either is not text).
      const bool both_files = change.before != nullptr && change.after != nullptr && change.before->kind == 'f' &&
                              change.after->kind == 'f';
      shown.push_back(boost::json::object{{"change", word},
                                          {"path", entry->path},
                                          {"before", entry_size_text(change.before)},
                                          {"after", entry_size_text(change.after)},
                                          {"diff_href", both_files ? boost::json::value(version_diff_href(
                                                                         name, *from, *to, entry->path))
                                                                   : boost::json::value(nullptr)}});
    }
    boost::json::object compare;
    compare["from_short"] = short_version_id(*from);
    compare["to_short"] = short_version_id(*to);
    compare["summary"] = fmt::format("{} added, {} removed, {} changed.", added, removed, changed);
    compare["changes"] = std::move(shown);
    compare["truncated"] = changes.size() > kMaxShownChanges;
    compare["max_changes"] = std::to_string(kMaxShownChanges);
    page["compare"] = std::move(compare);
  }
  return render_page(context, "versions", page);
}

}  // namespace pelk
