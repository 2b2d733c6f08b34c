#pragma once
// The check every request passes before routing: where it was sent to, and from where.
// - Its Host must be one the operator allows (allowed_hosts.h); otherwise 421. A request without
//   a Host field passes: browsers always send one, so such a request comes from no web page.
// - A request that may change state (any method but GET and HEAD) must not come from another
//   site; otherwise 403. The browser says where a request comes from: Origin names the page's
//   origin, which must have the request's own host and port (the scheme is not compared: a proxy
//   in front may end TLS); Sec-Fetch-Site must be "same-origin" or "none" ("same-site" is refused
//   too: another port or another subdomain of the same host is another program's page). Each of
//   the two is believed when present and it says "another site"; a request with neither (curl,
//   the pelk client, scripts) does not come from a web page and passes.
// Both refusals are plain text that says why; the request's body is never read.

#include "web/allowed_hosts.h"
#include "web/http_types.h"

#include <optional>

namespace pelk::web {

// The refusal for `header`, or none when the request may go on. Reads only the header.
std::optional<Response> check_request_site(const RequestHeader& header, const AllowedHosts& allowed_hosts);

}  // namespace pelk::web
