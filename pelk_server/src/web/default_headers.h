#pragma once
// The headers added to every response just before it is written, whoever produced it: three
// security headers and the Server identification. A header the response already carries is
// never replaced; for the security headers that is logged as a warning.

#include "web/http_types.h"

#include <optional>
#include <string>

namespace pelk::web {

// Adds X-Content-Type-Options "nosniff", X-Frame-Options "SAMEORIGIN" and Permissions-Policy
// "interest-cohort=()" where absent, and Server = `ident` unless `ident` is nullopt (the setting
// is false) or a Server header is present.
void add_default_headers(http::fields& fields, const std::optional<std::string>& ident);

}  // namespace pelk::web
