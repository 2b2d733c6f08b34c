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
    {"Permissions-Policy", "interest-cohort=()"},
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
  if (ident && fields.find(http::field::server) == fields.end()) {
    fields.set(http::field::server, *ident);
  }
}

}  // namespace pelk::web
