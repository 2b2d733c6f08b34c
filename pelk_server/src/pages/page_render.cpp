/*
 * Turns a template name and a JSON context into a response, falling back to default error
 * documents when templates are absent. The missing-package page fills in its context and goes
 * through the general 404 page, which looks for its template before rendering.
 */
#include "pages/page_render.h"

#include "pelk_common/log.h"
#include "web/templates.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace pelk {

web::Response render_page(const web::RequestContext& context, std::string_view name, const boost::json::value& page) {
  if (context.templates == nullptr) {
    logger().error("Template '{}' does not exist.", name);
    return web::Response::document(web::http::status::internal_server_error);
  }
  return context.templates->render(name, page);
}

web::Response not_found_page(const web::RequestContext& context, const boost::json::object& page) {
  constexpr std::string_view kTemplate = "not_found";
  // Without a template set the list is empty, so the search fails and the default 404 is returned
  // before the pointer is used.
  const std::vector<std::string> names = context.templates ? context.templates->names() : std::vector<std::string>{};
  // Binary search relies on names() being sorted.
  if (!std::binary_search(names.begin(), names.end(), kTemplate)) {
    return web::Response::document(web::http::status::not_found);
  }
  web::Response response = context.templates->render(kTemplate, page);
  // Only a 200 becomes 404; a render that failed with 500 stays 500.
  if (response.status == web::http::status::ok) response.status = web::http::status::not_found;
  return response;
}

web::Response missing_package_page(const web::RequestContext& context, std::string_view package_name) {
  boost::json::object page;
  page["package_name"] = package_name;
  return not_found_page(context, page);
}

// Splitting first keeps each "/" literal: "a b/c#d" becomes "a%20b/c%23d". Empty segments survive,
// so "a//b" is unchanged.
std::string encode_url_path(std::string_view relative) {
  std::string encoded;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string_view segment = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    encoded += boost::urls::encode(segment, boost::urls::unreserved_chars);
    if (slash == std::string_view::npos) break;
    encoded += '/';
    start = slash + 1;
  }
  return encoded;
}

}  // namespace pelk
