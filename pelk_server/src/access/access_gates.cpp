#include "access/access_gates.h"

#include "pelk_common/ascii.h"

#include <utility>

namespace pelk {
namespace {

using web::http::status;

web::Response unauthorized_response() {
  web::Response response = web::Response::document(status::unauthorized);
  response.headers.set(web::http::field::www_authenticate, "Bearer realm=\"pelk-server\"");
  return response;
}

// The configured token the request presents, or the refusal (401) when there is none.
std::expected<const AccessToken*, web::AccessDecision> identify(const AccessPolicy& policy,
                                                               const web::RequestHeader& header) {
  std::string_view presented = bearer_token(header);
  if (const AccessToken* token = policy.find(presented)) return token;
  return std::unexpected(web::AccessDecision{unauthorized_response(), !presented.empty(), {}});
}

}  // namespace

std::string_view bearer_token(const web::RequestHeader& header) {
  auto found = header.find(web::http::field::authorization);
  if (found == header.end()) return {};
  std::string_view value{found->value().data(), found->value().size()};
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size() || !starts_with_ignoring_case(value, kScheme) ||
      value[kScheme.size()] != ' ') {
    return {};
  }
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

web::Response forbidden_response() { return web::Response::document(status::forbidden); }

web::AccessCheck token_gate(std::shared_ptr<const AccessPolicy> policy) {
  return [policy = std::move(policy)](const web::RequestHeader& header, const web::RouteParams&) {
    auto token = identify(*policy, header);
    return token ? web::AccessDecision{std::nullopt, false, (*token)->name} : std::move(token.error());
  };
}

web::AccessCheck write_gate(std::shared_ptr<const AccessPolicy> policy, std::string name_param) {
  return [policy = std::move(policy), name_param = std::move(name_param)](const web::RequestHeader& header,
                                                                         const web::RouteParams& params) {
    auto token = identify(*policy, header);
    if (!token) return std::move(token.error());
    if (!AccessPolicy::may_write(**token, params.segment(name_param))) {
      return web::AccessDecision{forbidden_response(), false, {}};
    }
    return web::AccessDecision{std::nullopt, false, (*token)->name};
  };
}

}  // namespace pelk
