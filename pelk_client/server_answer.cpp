#include "pelk_client/server_answer.h"

#include "pelk_client/visible_text.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace pelk::client {

std::expected<void, ClientError> check_package_name(std::string_view name) {
  if (name.empty()) return std::unexpected(ClientError::usage("a package name cannot be empty"));
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(ClientError::usage(fmt::format("\"{}\" is not a package name: it must be one path "
                                                          "component, without \"/\", and not \".\" or \"..\"",
                                                          name)));
  }
  return {};
}

std::string short_text(const HttpResponse& response) {
  std::string type = response.header("content-type");
  if (!type.empty() && !type.starts_with("text/") && !type.starts_with("application/json")) return {};
  return readable_body(response.body, type);
}

std::string server_reason(const HttpResponse& response) {
  std::string reason = response.header("pelk-reason").substr(0, 300);
  for (char& c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return reason.empty() ? std::string() : "; the server says: " + reason;
}

HttpResponse with_refusal_as_text(const HttpResponse& response) {
  if (!response.header("content-type").starts_with("application/json")) return response;
  boost::json::error_code error;
  boost::json::value document = boost::json::parse(response.body, error);
  const boost::json::object* object = error ? nullptr : document.if_object();
  if (object == nullptr) return response;
  const boost::json::value* reason = object->if_contains("reason");
  const boost::json::value* kind = object->if_contains("error");
  const boost::json::value* said = reason != nullptr && reason->is_string() ? reason : kind;
  if (said == nullptr || !said->is_string()) return response;
  HttpResponse plain = response;
  plain.headers["content-type"] = "text/plain";
  plain.body = std::string(said->get_string());
  return plain;
}

std::expected<boost::json::value, ClientError> fetch_json(const HttpClient& client, const std::string& path,
                                                         std::string_view action, std::string_view subject,
                                                         std::string missing) {
  HttpRequest request;
  request.url = client.url(path);
  auto response = client.perform(request);
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (response->status == 404) return std::unexpected(ClientError::not_found(std::move(missing)));
  if (response->status != 200) {
    return std::unexpected(unexpected_answer(with_refusal_as_text(*response), action, subject, client.has_token()));
  }
  boost::json::error_code error;
  boost::json::value document = boost::json::parse(response->body, error);
  if (error) {
    return std::unexpected(ClientError::refused(fmt::format("the server's answer to the request to {} {} is not JSON: {}",
                                                            action, subject, error.message())));
  }
  return document;
}

ClientError unexpected_answer(const HttpResponse& response, std::string_view action, std::string_view name,
                              bool has_token) {
  std::string said = short_text(response);
  std::string suffix = said.empty() ? std::string() : " (" + said + ")";
  switch (response.status) {
    case 401:
      if (has_token) {
        return ClientError::refused(fmt::format("the server did not accept the token{}; check --token, "
                                                "PELK_TOKEN or the token in the config file",
                                                suffix));
      }
      return ClientError::refused(fmt::format("a token is needed to {} {}: give one with --token, PELK_TOKEN "
                                              "or `token` in the config file",
                                              action, name));
    case 403:
      return ClientError::refused(fmt::format("this token may not {} {}{}", action, name, suffix));
    case 404:
      return ClientError::not_found(fmt::format("the server has no package {}{}", name, suffix));
    case 503: {
      // Busy with this package (its lock) or with every push at once (upload slots): the server's
      // own text says which.
      std::string retry = visible(response.header("retry-after"));
      return ClientError::refused(fmt::format("the server is busy{}; try again{}", suffix,
                                              retry.empty() ? std::string(" later") : " in " + retry + " s"));
    }
    default:
      if (response.status >= 300 && response.status < 400) {
        // pelk follows no redirect (a token must not travel to another server): say where it leads.
        std::string location = visible(response.header("location"));
        return ClientError::refused(fmt::format(
            "the server answered {} to the request to {} {}, a redirect to {}; if that is the server, point --url at it",
            response.status, action, name, location.empty() ? std::string("nowhere named") : location));
      }
      return ClientError::refused(
          fmt::format("the server answered {} to the request to {} {}{}", response.status, action, name, suffix));
  }
}

ClientError transport_error(const HttpFailure& failure, std::string_view url) {
  if (failure.too_large) {
    return {ExitCode::failure, fmt::format("the server at {} sent too much: {}; nothing of it was used", visible(url),
                                           visible(failure.message))};
  }
  return ClientError::network(fmt::format("cannot talk to the server at {}: {}", visible(url), visible(failure.message)));
}

}  // namespace pelk::client
