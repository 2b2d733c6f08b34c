#include "pelk_client/package_commands.h"

#include "pelk_client/server_answer.h"
#include "pelk_client/visible_text.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace pelk::client {
namespace {

namespace json = boost::json;

// The text of a JSON string member, made visible (it is the server's), or `absent` for null or a
// missing one.
std::string text_of(const json::object& object, std::string_view key, std::string_view absent = "-") {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::string(absent);
  return visible(value->get_string());
}

std::expected<json::value, ClientError> parse_document(const HttpResponse& response) {
  json::error_code error;
  json::value document = json::parse(response.body, error);
  if (error) return std::unexpected(ClientError::refused("the server's answer is not JSON: " + error.message()));
  return document;
}

void print_line(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); std::fputc('\n', stdout); }

}  // namespace

std::expected<void, ClientError> run_create(const HttpClient& client, const std::string& name, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  HttpRequest request;
  request.method = "POST";
  request.url = client.url("/api/pkg");
  request.headers.push_back("Content-Type: application/json");
  request.body = json::serialize(json::object{{"name", name}});
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (response->status == 200 && response->body.empty()) {
    print_line(json ? json::serialize(json::object{{"name", name}, {"created", true}})
                    : fmt::format("created package {}", name));
    return {};
  }
  if (response->status == 200 || response->status == 400 || response->status == 422) {
    std::string said = short_text(*response);
    return std::unexpected(ClientError::refused(fmt::format("the server did not create {}: {}", name,
                                                            said.empty() ? "no reason given" : said)));
  }
  return std::unexpected(unexpected_answer(*response, "create", name, client.has_token()));
}

std::expected<void, ClientError> run_info(const HttpClient& client, const std::string& name, bool json) {
  if (auto checked = check_package_name(name); !checked) return std::unexpected(checked.error());
  HttpRequest request;
  request.url = client.url("/api/pkg/" + escape_path_segment(name));
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (response->status == 404) {
    return std::unexpected(ClientError::not_found(fmt::format(
        "no package {} can be shown: it does not exist, or has no snapshot or no build metadata yet", name)));
  }
  if (response->status != 200) return std::unexpected(unexpected_answer(*response, "read", name, client.has_token()));
  auto document = parse_document(*response);
  if (!document) return std::unexpected(document.error());
  if (json) {
    print_line(terminal_safe_json(*document));
    return {};
  }
  const json::array* parts = document->if_array();
  if (parts == nullptr || parts->size() != 2 || !(*parts)[0].is_object() || !(*parts)[1].is_object()) {
    return std::unexpected(ClientError::refused("the server's answer is not [PackageMeta, PelkConfig]"));
  }
  const json::object& meta = (*parts)[0].get_object();
  const json::object& config = (*parts)[1].get_object();
  std::string text = fmt::format("{}\n  name:        {}\n", name, text_of(config, "name"));
  text += fmt::format("  description: {}\n", text_of(config, "description"));
  if (config.if_contains("remote_url") && config.at("remote_url").is_string()) {
    text += fmt::format("  remote:      {}\n", text_of(config, "remote_url"));
  }
  text += fmt::format("  build:       {} (date {}, build id {})\n", text_of(meta, "latest_build_status"),
                      text_of(meta, "latest_build_date"), text_of(meta, "latest_build_id"));
  text += fmt::format("  id:          {}\n", text_of(meta, "id"));
  if (const json::value* binaries = config.if_contains("binaries"); binaries != nullptr && binaries->is_array()) {
    for (const json::value& binary : binaries->get_array()) {
      if (!binary.is_object()) continue;
      text += fmt::format("  binary:      {} -> {}\n", text_of(binary.get_object(), "name"),
                          text_of(binary.get_object(), "path"));
    }
  }
  std::fputs(text.c_str(), stdout);
  return {};
}

std::expected<void, ClientError> run_list(const HttpClient& client, const std::optional<std::string>& query,
                                          bool json) {
  HttpRequest request;
  request.url = client.url("/api/pkg");
  if (query) request.url += "?q=" + escape_query_value(*query);
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (response->status != 200) {
    return std::unexpected(unexpected_answer(*response, "list", "the packages", client.has_token()));
  }
  auto document = parse_document(*response);
  if (!document) return std::unexpected(document.error());
  if (json) {
    print_line(terminal_safe_json(*document));
    return {};
  }
  const json::array* packages = document->if_array();
  if (packages == nullptr) return std::unexpected(ClientError::refused("the server's package list is not an array"));
  for (const json::value& entry : *packages) {
    if (!entry.is_object()) continue;
    const json::object& package = entry.get_object();
    std::string line = fmt::format("{:<20} {:<10} {:<12}", text_of(package, "name"),
                                   text_of(package, "latest_build_status"), text_of(package, "latest_build_date"));
    std::string description = text_of(package, "description", "");
    if (!description.empty()) line += " " + description;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    print_line(line);
  }
  return {};
}

}  // namespace pelk::client
