#include "pelk_client/version_commands.h"

#include "pelk_client/progress_meter.h"
#include "pelk_client/server_answer.h"
#include "pelk_client/version_manifest.h"
#include "pelk_client/visible_text.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace pelk::client {
namespace {

namespace json = boost::json;

constexpr std::size_t kShortIdLength = 12;
constexpr std::size_t kIdLength = 64;

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string short_id(std::string_view id) { return visible(id.substr(0, kShortIdLength)); }

void print_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string versions_path(const std::string& name) { return "/api/pkg/" + escape_path_segment(name) + "/versions"; }

std::expected<VersionRecord, std::string> version_record_of(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return std::unexpected("a version is not an object");
  VersionRecord record;
  const json::value* id = object->if_contains("id");
  if (id == nullptr || !id->is_string() || id->get_string().size() != kIdLength || !is_hex_text(id->get_string())) {
    return std::unexpected("a version has no id of 64 hexadecimal digits");
  }
  record.id = std::string(id->get_string());
  if (const json::value* pushed = object->if_contains("pushed"); pushed != nullptr && pushed->is_string()) {
    record.pushed = std::string(pushed->get_string());
  }
  if (const json::value* pusher = object->if_contains("pusher"); pusher != nullptr && pusher->is_string()) {
    record.pusher = std::string(pusher->get_string());
  }
  json::error_code error;
  if (const json::value* size = object->if_contains("size"); size != nullptr && size->is_number()) {
    record.size = size->to_number<std::uint64_t>(error);
  }
  if (const json::value* entries = object->if_contains("entries"); entries != nullptr && entries->is_number()) {
    record.entries = entries->to_number<std::uint64_t>(error);
  }
  if (error) return std::unexpected("a version's size or entry count is not a count");
  if (const json::value* current = object->if_contains("current"); current != nullptr && current->is_bool()) {
    record.current = current->get_bool();
  }
  return record;
}

std::expected<json::value, ClientError> fetch_versions_document(const HttpClient& client, const std::string& name) {
  return fetch_json(client, versions_path(name), "list the versions of", name,
                    fmt::format("the server has no package {} (or keeps no versions)", name));
}

std::expected<std::vector<VersionRecord>, ClientError> records_of(const json::value& document) {
  const json::array* listed = document.if_array();
  if (listed == nullptr) return std::unexpected(ClientError::refused("the server's version list is not an array"));
  std::vector<VersionRecord> records;
  for (const json::value& value : *listed) {
    auto record = version_record_of(value);
    if (!record) return std::unexpected(ClientError::refused("the server's version list is not one: " + record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

std::string version_line(const VersionRecord& record) {
  return fmt::format("{} {}  {:<20}  {:<12}  {:>10}  {:>7} entries", record.current ? "*" : " ", visible(record.id),
                     record.pushed.empty() ? std::string("-") : visible(record.pushed),
                     record.pusher.empty() ? std::string("-") : visible(record.pusher), format_bytes(record.size),
                     record.entries);
}

const char* kind_word(char kind) {
  switch (kind) {
    case 'd': return "directory";
    case 'l': return "symlink";
    default: return "file";
  }
}

// Beside the size of an entry added or removed: what it is, unless a file.
std::string kind_note(char kind) { return kind == 'f' ? std::string() : fmt::format(", {}", kind_word(kind)); }

}  // namespace

bool names_a_version(std::string_view text) {
  return text.size() >= 4 && text.size() <= kIdLength && is_hex_text(text);
}

std::expected<std::vector<VersionRecord>, ClientError> fetch_versions(const HttpClient& client,
                                                                      const std::string& name) {
  auto document = fetch_versions_document(client, name);
  if (!document) return std::unexpected(document.error());
  return records_of(*document);
}

std::expected<std::string, ClientError> resolve_version_id(const HttpClient& client, const std::string& name,
                                                           const std::string& text) {
  if (text.size() == kIdLength && is_hex_text(text)) return text;
  if (!names_a_version(text)) {
    return std::unexpected(ClientError::usage(fmt::format(
        "\"{}\" is not a version: give its id (64 hexadecimal digits, as `pelk versions {}` lists them) or at "
        "least its first 4",
        visible(text), name)));
  }
  auto versions = fetch_versions(client, name);
  if (!versions) return std::unexpected(versions.error());
  std::vector<std::string> matches;
  for (const VersionRecord& record : *versions) {
    if (record.id.starts_with(text)) matches.push_back(record.id);
  }
  if (matches.empty()) {
    return std::unexpected(ClientError::not_found(fmt::format("{} has no version {}", name, text)));
  }
  if (matches.size() > 1) {
    return std::unexpected(ClientError::usage(fmt::format("{} names {} versions of {}: give more of the id", text,
                                                          matches.size(), name)));
  }
  return matches.front();
}

std::optional<std::string> current_version_id(const HttpClient& client, const std::string& name) {
  auto versions = fetch_versions(client, name);
  if (!versions) return std::nullopt;
  for (const VersionRecord& record : *versions) {
    if (record.current) return record.id;
  }
  return std::nullopt;
}

std::expected<void, ClientError> run_versions(const HttpClient& client, const std::string& name, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  auto document = fetch_versions_document(client, name);
  if (!document) return std::unexpected(document.error());
  auto records = records_of(*document);
  if (!records) return std::unexpected(records.error());
  if (json) {
    print_text(terminal_safe_json(*document) + "\n");
    return {};
  }
  if (records->empty()) {
    print_text(fmt::format("{} has no stored versions\n", name));
    return {};
  }
  std::string text;
  for (const VersionRecord& record : *records) text += version_line(record) + "\n";
  print_text(text);
  return {};
}

std::expected<void, ClientError> run_restore(const HttpClient& client, const std::string& name,
                                             const std::string& version, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  auto id = resolve_version_id(client, name, version);
  if (!id) return std::unexpected(id.error());
  HttpRequest request;
  request.method = "POST";
  request.url = client.url(versions_path(name) + "/" + *id + "/restore");
  request.body = std::string();
  // A restore writes the tree anew under the package's lock, as a push does.
  request.answer_after_work = true;
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  const std::string subject = fmt::format("version {} of {}", short_id(*id), name);
  if (response->status == 404) {
    return std::unexpected(ClientError::not_found(fmt::format("the server has no {}", subject)));
  }
  if (response->status != 200) {
    return std::unexpected(unexpected_answer(with_refusal_as_text(*response), "restore", subject, client.has_token()));
  }
  json::error_code parse_error;
  json::value document = json::parse(response->body, parse_error);
  if (parse_error) {
    return std::unexpected(ClientError::refused("the server's answer to the restore is not JSON: " + parse_error.message()));
  }
  auto record = version_record_of(document);
  if (!record) return std::unexpected(ClientError::refused("the server's answer to the restore is not a version: " + record.error()));
  if (json) {
    print_text(terminal_safe_json(document) + "\n");
  } else {
    print_text(fmt::format("restored {} to version {} ({}, {} entries)\n", name, short_id(record->id),
                           format_bytes(record->size), record->entries));
  }
  return {};
}

std::expected<void, ClientError> run_diff(const HttpClient& client, const std::string& name, const std::string& from,
                                          const std::string& to, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  auto from_id = resolve_version_id(client, name, from);
  if (!from_id) return std::unexpected(from_id.error());
  auto to_id = resolve_version_id(client, name, to);
  if (!to_id) return std::unexpected(to_id.error());
  auto old_manifest = fetch_manifest(client, name, *from_id);
  if (!old_manifest) return std::unexpected(old_manifest.error());
  auto new_manifest = fetch_manifest(client, name, *to_id);
  if (!new_manifest) return std::unexpected(new_manifest.error());

  std::map<std::string, const ManifestEntry*> before;
  for (const ManifestEntry& entry : old_manifest->entries) before.emplace(entry.path, &entry);
  std::map<std::string, const ManifestEntry*> after;
  for (const ManifestEntry& entry : new_manifest->entries) after.emplace(entry.path, &entry);

  json::array added, removed, changed;
  std::string text;
  // Both maps in path order, walked together.
  auto old_it = before.begin();
  auto new_it = after.begin();
  while (old_it != before.end() || new_it != after.end()) {
    const bool only_old = new_it == after.end() || (old_it != before.end() && old_it->first < new_it->first);
    const bool only_new = old_it == before.end() || (new_it != after.end() && new_it->first < old_it->first);
    if (only_old) {
      const ManifestEntry& entry = *old_it->second;
      removed.push_back(json::object{{"path", entry.path}, {"kind", kind_word(entry.kind)}, {"size", entry.size}});
      text += fmt::format("- {} ({} -> 0 bytes{})\n", visible(entry.path), entry.size, kind_note(entry.kind));
      ++old_it;
    } else if (only_new) {
      const ManifestEntry& entry = *new_it->second;
      added.push_back(json::object{{"path", entry.path}, {"kind", kind_word(entry.kind)}, {"size", entry.size}});
      text += fmt::format("+ {} (0 -> {} bytes{})\n", visible(entry.path), entry.size, kind_note(entry.kind));
      ++new_it;
    } else {
      const ManifestEntry& old_entry = *old_it->second;
      const ManifestEntry& new_entry = *new_it->second;
      if (old_entry.kind != new_entry.kind || old_entry.size != new_entry.size || old_entry.sha256 != new_entry.sha256 ||
          old_entry.mode != new_entry.mode) {
        changed.push_back(json::object{{"path", new_entry.path},
                                       {"kind", kind_word(new_entry.kind)},
                                       {"from_size", old_entry.size},
                                       {"to_size", new_entry.size},
                                       {"from_mode", old_entry.mode},
                                       {"to_mode", new_entry.mode}});
        std::string what = fmt::format("{} -> {} bytes", old_entry.size, new_entry.size);
        if (old_entry.kind != new_entry.kind) {
          what += fmt::format(", {} -> {}", kind_word(old_entry.kind), kind_word(new_entry.kind));
        }
        if (old_entry.mode != new_entry.mode) {
          what += fmt::format(", mode {} -> {}", visible(old_entry.mode), visible(new_entry.mode));
        }
        text += fmt::format("~ {} ({})\n", visible(new_entry.path), what);
      }
      ++old_it;
      ++new_it;
    }
  }
  if (json) {
    json::object document{{"from", *from_id}, {"to", *to_id},           {"added", std::move(added)},
                          {"removed", std::move(removed)}, {"changed", std::move(changed)}};
    print_text(terminal_safe_json(document) + "\n");
    return {};
  }
  print_text(text);
  return {};
}

}  // namespace pelk::client
