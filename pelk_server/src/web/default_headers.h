#pragma once
// The headers added to every response just before it is written, whoever produced it: two
// security headers, two more for HTML pages, and the Server identification. A header the response
// already carries is never replaced; for the two every response gets that is logged as a warning.

#include "web/http_types.h"

#include <optional>
#include <string>

namespace pelk::web {

// Adds X-Content-Type-Options "nosniff" and X-Frame-Options "SAMEORIGIN" where absent; for a
// Content-Type of text/html also a Content-Security-Policy that allows only the server's own
// scripts, styles, images and fonts (no inline script or style, frame-ancestors 'self') and
// Referrer-Policy "same-origin", where absent; and Server = `ident` unless `ident` is nullopt (the
// setting is false) or a Server header is present.
void add_default_headers(http::fields& fields, const std::optional<std::string>& ident);

}  // namespace pelk::web
