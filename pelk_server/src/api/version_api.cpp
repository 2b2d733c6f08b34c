/*
 * Lists a package's stored versions, shows the manifest of one, sends its archive and makes one
 * current again. The listing and the manifest look for the package directory themselves, while
 * pull and restore pass name and id to the store and turn its error into a refusal. Archives go
 * out through answer_pull_plan, as for a plain pull, and a restore answers with the same record
 * form as the listing.
 */
#include "api/version_api.h"

#include "api/error_response.h"
#include "api/snapshot_api.h"
#include "package/data_layout.h"
#include "store/version_history.h"

#include <ctime>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

namespace pelk {
namespace {

// version_manifest uses this text for a missing package too, so its client is not told which of
// the two is absent.
ApiError missing_version(std::string_view name, std::string_view id) {
  return ApiError::not_found(fmt::format("version {} of {} does not exist", id, name));
}

// Refusals of these routes in the JSON refusal form, whatever the client's Accept says.
web::Response version_refusal(const ApiError& error, const web::RequestHeader& header) {
  // Only a copy is changed, so the request keeps its own Accept; set replaces any value already
  // there.
  web::RequestHeader asking_json = header;
  asking_json.set(web::http::field::accept, "application/json");
  return to_refusal_response(error, asking_json);
}

boost::json::object version_json(const store::VersionRecord& record, bool current) {
  boost::json::object object;
  // Integer division drops the fraction: 1999999999 ns gives 1 second. Both time fields come from
  // this value, so they agree.
  const std::time_t seconds = static_cast<std::time_t>(record.pushed_ns / 1000000000);
  object["id"] = record.id;
  object["pushed"] = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(seconds));
  object["pushed_unix"] = static_cast<std::int64_t>(seconds);
  // An empty name means the push presented no configured token or access was off; clients see null
  // instead of an empty string.
  if (record.pusher.empty()) {
    object["pusher"] = nullptr;
  } else {
    object["pusher"] = record.pusher;
  }
  object["size"] = record.size;
  object["entries"] = record.entries;
  object["current"] = current;
  return object;
}

// The package directory of `name` when the package exists.
std::optional<std::string> existing_package(std::string_view name) {
  // The name is checked before a path is built from it, so an invalid one never reaches the file
  // system.
  if (!is_valid_package_name(name)) return std::nullopt;
  std::string directory = package_dir(name);
  if (::access(directory.c_str(), F_OK) != 0) return std::nullopt;
  return directory;
}

// Any letter other than 'd' and 'l' is reported as a file.
std::string_view kind_name(char kind) {
  switch (kind) {
    case 'd': return "directory";
    case 'l': return "symlink";
    default: return "file";
  }
}

}  // namespace

web::Outcome list_versions(web::RequestContext& context) {
  const std::string& name = context.params.segment("name");
  auto directory = existing_package(name);
  if (!directory) {
    return version_refusal(ApiError::not_found(fmt::format("repo with name {} does not exist", name)), context.header);
  }
  boost::json::array versions;
  // The store's order is kept. A package with no versions answers with an empty array, not with
  // 404.
  for (const auto& listed : store::list_versions(*directory)) versions.push_back(version_json(listed.record, listed.current));
  return web::Response::json(boost::json::serialize(versions));
}

web::Outcome version_manifest(web::RequestContext& context) {
  const std::string& name = context.params.segment("name");
  const std::string& id = context.params.segment("id");
  auto directory = existing_package(name);
  // The directory test must stay first, since find_version dereferences it.
  if (!directory || !store::find_version(*directory, id)) return version_refusal(missing_version(name, id), context.header);
  auto text = store::read_manifest_text(*directory, id);
  // Reading can still fail after the version was found; that too is answered as a missing version.
  if (!text) return version_refusal(missing_version(name, id), context.header);
  web::Response response;
  const auto& format = context.params.query_value("format");
  // Any other value of format, like none at all, gives the JSON form.
  if (format && *format == "text") {
    // The stored text goes out unparsed, so a client can hash these bytes and compare the result
    // with the id.
    response = web::Response::text(std::move(*text));
  } else {
    auto manifest = parse_manifest(*text);
    if (!manifest) return version_refusal(ApiError::internal().because("the stored manifest is damaged"), context.header);
    boost::json::array entries;
    for (const auto& entry : manifest->entries) {
      boost::json::object object;
      object["path"] = entry.path;
      object["kind"] = kind_name(entry.kind);
      // Octal, padded with zeros to four digits: 420 becomes "0644" and 0 becomes "0000".
      object["mode"] = fmt::format("{:04o}", entry.mode);
      object["size"] = entry.size;
      object["mtime"] = entry.mtime;
      if (entry.sha256.empty()) {
        object["sha256"] = nullptr;
      } else {
        object["sha256"] = entry.sha256;
      }
      entries.push_back(std::move(object));
    }
    boost::json::object document;
    document["id"] = id;
    document["entries"] = std::move(entries);
    response = web::Response::json(boost::json::serialize(document));
  }
  // Set only after every refusal has returned, so a 404 or a damaged manifest is not marked as
  // cacheable for a year.
  response.headers.set(web::http::field::cache_control, "public, max-age=31536000, immutable");
  return response;
}

web::Handler make_version_pull_handler(const store::SnapshotSettings& settings) {
  return [settings](web::RequestContext& context) -> web::Outcome {
    const std::string& id = context.params.segment("id");
    auto plan = store::plan_version_pull(context.params.segment("name"), id, settings, context.head_only);
    if (!plan) return version_refusal(plan.error(), context.header);
    web::Outcome outcome = answer_pull_plan(context, *plan, "\"" + id + "\"");
    // answer_pull_plan can also return a JSON error as a Response, and the content type tells it
    // from an archive. A 304 carries the archive's type as well and so gets both headers.
    if (auto* response = std::get_if<web::Response>(&outcome); response != nullptr && response->content_type ==
                                                                  "application/octet-stream") {
      response->headers.set(web::http::field::cache_control, "public, max-age=31536000, immutable");
      response->headers.set("Pelk-Version", id);
    }
    return outcome;
  };
}

web::Handler make_restore_handler(const store::SnapshotSettings& settings, std::shared_ptr<const AccessPolicy> access) {
  return [settings, access](web::RequestContext& context) -> web::Outcome {
    const std::string& name = context.params.segment("name");
    // The name recorded is that of the client asking for the restore, taken from this request's
    // token.
    auto restored = store::restore_version(name, context.params.segment("id"), settings, pusher_of(*access, context.header));
    if (!restored) return version_refusal(restored.error(), context.header);
    // The restored version has just become the current one, so the flag is fixed at true without
    // another look at the list.
    return web::Response::json(boost::json::serialize(version_json(*restored, true)));
  };
}

}  // namespace pelk
