#include "pelk_client/server_answer.h"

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
  std::string text = response.body.substr(0, 300);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string server_reason(const HttpResponse& response) {
  std::string reason = response.header("pelk-reason").substr(0, 300);
  for (char& c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return reason.empty() ? std::string() : "; the server says: " + reason;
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
      std::string retry = response.header("retry-after");
      return ClientError::refused(fmt::format("the server is busy with {}{}; try again{}", name, suffix,
                                              retry.empty() ? std::string(" later") : " in " + retry + " s"));
    }
    default:
      return ClientError::refused(
          fmt::format("the server answered {} to the request to {} {}{}", response.status, action, name, suffix));
  }
}

ClientError transport_error(const HttpFailure& failure, std::string_view url) {
  return ClientError::network(fmt::format("cannot talk to the server at {}: {}", url, failure.message));
}

}  // namespace pelk::client
