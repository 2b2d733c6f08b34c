#include "pelk_client/version_commands.h"

#include "archive/content_digest.h"
#include "pelk_common/files.h"
#include "pelk_client/server_answer.h"
#include "pelk_client/visible_text.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace pelk::client {
namespace {

namespace json = boost::json;

void print_version_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

std::string version_path(const std::string& name, std::string_view rest) {
  return "/api/pkg/" + escape_path_segment(name) + "/versions" + std::string(rest);
}

// The JSON answer of a GET of `path`; 404 as not_found with `missing`.
std::expected<json::value, ClientError> get_version_document(const HttpClient& client, const std::string& path,
                                                             const std::string& name, const std::string& missing) {
  HttpRequest request;
  request.url = client.url(path);
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (response->status == 404) return std::unexpected(ClientError::not_found(missing));
  if (response->status != 200) return std::unexpected(unexpected_answer(*response, "read", name, client.has_token()));
  json::error_code error;
  json::value document = json::parse(response->body, error);
  if (error) return std::unexpected(ClientError::refused("the server's answer is not JSON: " + error.message()));
  return document;
}

struct ManifestItem {
  std::string kind;
  std::uint64_t size = 0;
  std::string sha256;
  std::string mode;
};

std::expected<std::map<std::string, ManifestItem>, ClientError> manifest_items(const HttpClient& client,
                                                                                const std::string& name,
                                                                                const std::string& id) {
  auto document = get_version_document(client, version_path(name, "/" + id + "/manifest"), name,
                                       fmt::format("package {} has no version {}", name, id));
  if (!document) return std::unexpected(document.error());
  const json::value* entries = document->is_object() ? document->get_object().if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) {
    return std::unexpected(ClientError::refused("the server's manifest has no entries"));
  }
  std::map<std::string, ManifestItem> items;
  for (const json::value& entry : entries->get_array()) {
    const json::object* object = entry.if_object();
    if (object == nullptr || !object->contains("path") || !object->at("path").is_string()) continue;
    ManifestItem item;
    auto text = [&](std::string_view key) {
      const json::value* value = object->if_contains(key);
      return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
    };
    item.kind = text("kind");
    item.sha256 = text("sha256");
    item.mode = text("mode");
    if (const json::value* size = object->if_contains("size"); size != nullptr && size->is_number()) {
      item.size = size->to_number<std::uint64_t>();
    }
    items.emplace(std::string(object->at("path").get_string()), std::move(item));
  }
  return items;
}

}  // namespace

std::expected<void, ClientError> check_version_id(std::string_view id) {
  const bool hex = id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return std::unexpected(ClientError::usage("a version id is 64 lowercase hexadecimal digits (pelk versions NAME lists them)"));
  return {};
}

std::expected<void, ClientError> run_versions(const HttpClient& client, const std::string& name, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  auto document = get_version_document(client, version_path(name, ""), name, fmt::format("no package {}", name));
  if (!document) return std::unexpected(document.error());
  if (json) {
    print_version_line(terminal_safe_json(*document));
    return {};
  }
  if (!document->is_array()) return std::unexpected(ClientError::refused("the server's version list is not an array"));
  for (const json::value& entry : document->get_array()) {
    const json::object* version = entry.if_object();
    if (version == nullptr) continue;
    auto text = [&](std::string_view key, std::string_view absent) {
      const json::value* value = version->if_contains(key);
      return value != nullptr && value->is_string() ? visible(value->get_string()) : std::string(absent);
    };
    auto number = [&](std::string_view key) {
      const json::value* value = version->if_contains(key);
      return value != nullptr && value->is_number() ? value->to_number<std::uint64_t>() : 0;
    };
    const json::value* current = version->if_contains("current");
    const bool is_current = current != nullptr && current->is_bool() && current->get_bool();
    print_version_line(fmt::format("{} {} {} {:>12} bytes {:>7} entries  {}", is_current ? "*" : " ", text("id", "-"),
                                   text("pushed", "-"), number("size"), number("entries"), text("pusher", "-")));
  }
  return {};
}

std::expected<void, ClientError> run_restore(const HttpClient& client, const std::string& name, const std::string& id,
                                             bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  if (auto checked = check_version_id(id); !checked) return std::unexpected(checked.error());
  HttpRequest request;
  request.method = "POST";
  request.body = std::string();  // an empty body, sent as one: without a body the request would go as a GET
  request.url = client.url(version_path(name, "/" + id + "/restore"));
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (response->status == 404) {
    return std::unexpected(ClientError::not_found(fmt::format("package {} has no version {}", name, id)));
  }
  if (response->status != 200) {
    return std::unexpected(unexpected_answer(*response, "restore", name, client.has_token()));
  }
  if (json) {
    json::error_code error;
    json::value document = json::parse(response->body, error);
    if (error) return std::unexpected(ClientError::refused("the server's answer is not JSON: " + error.message()));
    print_version_line(terminal_safe_json(document));
  } else {
    print_version_line(fmt::format("restored {} to version {}", name, id));
  }
  return {};
}

std::expected<void, ClientError> run_diff(const HttpClient& client, const std::string& name, const std::string& from,
                                          const std::string& to, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  for (const std::string* id : {&from, &to}) {
    if (auto checked = check_version_id(*id); !checked) return std::unexpected(checked.error());
  }
  auto before = manifest_items(client, name, from);
  if (!before) return std::unexpected(before.error());
  auto after = manifest_items(client, name, to);
  if (!after) return std::unexpected(after.error());
  json::array changes;
  auto change = [&](std::string_view what, const std::string& path, std::uint64_t old_size, std::uint64_t new_size) {
    if (json) {
      changes.push_back(json::object{{"change", what}, {"path", path}, {"old_size", old_size}, {"new_size", new_size}});
    } else {
      print_version_line(fmt::format("{} {} ({} -> {} bytes)", what == "added" ? "+" : what == "removed" ? "-" : "~",
                                     visible(path), old_size, new_size));
    }
  };
  for (const auto& [path, item] : *before) {
    auto found = after->find(path);
    if (found == after->end()) {
      change("removed", path, item.size, 0);
    } else if (found->second.kind != item.kind || found->second.sha256 != item.sha256 || found->second.mode != item.mode ||
               found->second.size != item.size) {
      change("changed", path, item.size, found->second.size);
    }
  }
  for (const auto& [path, item] : *after) {
    if (!before->contains(path)) change("added", path, 0, item.size);
  }
  if (json) print_version_line(terminal_safe_json(json::value(std::move(changes))));
  return {};
}

std::expected<void, ClientError> verify_pulled_version(const HttpClient& client, const std::string& name,
                                                      const std::string& id, const std::string& directory) {
  HttpRequest request;
  request.url = client.url(version_path(name, "/" + id + "/manifest?format=text"));
  auto text = client.perform(request);
  if (!text) return std::unexpected(transport_error(text.error(), request.url));
  if (text->status != 200) return std::unexpected(unexpected_answer(*text, "read", name, client.has_token()));
  if (digest_hex(digest_of(text->body)) != id) {
    return std::unexpected(ClientError::refused(fmt::format("the manifest the server gave is not version {}'s", id)));
  }
  auto items = manifest_items(client, name, id);
  if (!items) return std::unexpected(items.error());
  auto differs = [&](const std::string& path, std::string_view why) {
    return std::unexpected(ClientError::refused(
        fmt::format("the pulled tree is not version {} of {}: {} {}", id, name, visible(path), why)));
  };
  for (const auto& [path, item] : *items) {
    const std::string full = directory + "/" + path;
    struct stat status {};
    if (::lstat(full.c_str(), &status) != 0) return differs(path, "is missing");
    if (item.kind == "directory") {
      if (!S_ISDIR(status.st_mode)) return differs(path, "is not a folder");
    } else if (item.kind == "file") {
      if (!S_ISREG(status.st_mode)) return differs(path, "is not a file");
      if (static_cast<std::uint64_t>(status.st_size) != item.size) return differs(path, "has another size");
      FileDescriptor file(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file.valid()) return differs(path, "cannot be read");
      auto digest = digest_file(file.get());
      if (!digest || digest_hex(*digest) != item.sha256) return differs(path, "has other content");
    }
  }
  return {};
}

}  // namespace pelk::client
