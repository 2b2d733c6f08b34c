#include "web/default_headers.h"

#include "pelk_common/log.h"

#include <string_view>

namespace pelk::web {
namespace {

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};

constexpr SecurityHeader kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "SAMEORIGIN"},
};

// HTML pages load only the server's own scripts, styles and images, are framed only by its own
// pages, and tell other sites no more than this server's origin when a link leads there.
constexpr SecurityHeader kHtmlHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
     "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'"},
    {"Referrer-Policy", "same-origin"},
};

}  // namespace

void add_default_headers(http::fields& fields, const std::optional<std::string>& ident) {
  for (const SecurityHeader& header : kSecurityHeaders) {
    if (fields.find(header.name) != fields.end()) {
      logger().warn("Response contains a `{}` header. Refusing to overwrite existing header.",
                    header.name);
      continue;
    }
    fields.set(header.name, header.value);
  }
  auto content_type = fields.find(http::field::content_type);
  if (content_type != fields.end() && std::string_view(content_type->value()).starts_with("text/html")) {
    // A page that brings its own (a stricter policy) keeps it.
    for (const SecurityHeader& header : kHtmlHeaders) {
      if (fields.find(header.name) == fields.end()) fields.set(header.name, header.value);
    }
  }
  if (ident && fields.find(http::field::server) == fields.end()) {
    fields.set(http::field::server, *ident);
  }
}

}  // namespace pelk::web
