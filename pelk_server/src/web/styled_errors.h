#pragma once
// Styled error pages: below the path prefixes a deployment names (its HTML pages), an answer
// that would be the default HTML error document is rendered from the template "error" instead,
// so a visitor who follows a bad link stays on a page that looks like the site. Requests that
// prefer JSON, paths outside the prefixes and a template set without "error" keep the default
// document of error_document.h.

#include "web/http_types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

class TemplateStore;

struct StyledErrors {
  const TemplateStore* templates = nullptr;  // none: never styled
  std::vector<std::string> path_prefixes;    // "/packages" covers "/packages" and "/packages/..."
  std::optional<std::string> ident;          // the footer's identification; none: no footer text

  // True when `target` (a request target, query included, or as much of it as was read) lies
  // below one of the prefixes.
  bool covers(std::string_view target) const;

  // The page "error" for `code` with the context {code, reason, description, ident}: its body and
  // Content-Type. None when not covered, when the template is missing or when rendering fails.
  std::optional<Response> render(unsigned code, std::string_view target) const;
};

// The request target at the start of what was read of a request that could not be parsed (the
// text after the method up to a space, or to the end of `bytes`); empty when there is none.
std::string_view target_of_unread_request(std::string_view bytes);

}  // namespace pelk::web
