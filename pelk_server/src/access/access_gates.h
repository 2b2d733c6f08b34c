#pragma once
// The access policy as route gates (web/access_check.h): what each kind of route asks of the
// request's `Authorization: Bearer TOKEN` header, and the answers for a refusal. No token, or one
// that is not configured, is answered 401 with `WWW-Authenticate: Bearer realm="pelk-server"`
// (a wrong token also counts as a failed attempt); a valid token that may not write the package is
// answered 403. Both answers are the default error documents.

#include "access/access_policy.h"
#include "web/access_check.h"

#include <memory>
#include <string>
#include <string_view>

namespace pelk {

// The token of a "Bearer" Authorization header (scheme case-insensitive), or empty.
std::string_view bearer_token(const web::RequestHeader& header);

// 403 with the default error document.
web::Response forbidden_response();

// Any configured token.
web::AccessCheck token_gate(std::shared_ptr<const AccessPolicy> policy);

// A configured token that may write the package named by the route's `name_param` segment.
web::AccessCheck write_gate(std::shared_ptr<const AccessPolicy> policy, std::string name_param);

}  // namespace pelk
