#pragma once
// What the page handlers share: rendering a template (the default 500 document, after a log line,
// when no template set is loaded), the styled 404 page, and links made of stored names.

#include "web/http_types.h"

#include <boost/json/value.hpp>

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace pelk {

// The page `name` rendered with `page`; without templates, "Template 'NAME' does not exist." is
// logged at error level and the answer is the default 500 document.
web::Response render_page(const web::RequestContext& context, std::string_view name, const boost::json::value& page);

// 404 with the page "not_found" rendered from `page` (which says what is missing and links back),
// or the default 404 document when the template set has no such page.
web::Response not_found_page(const web::RequestContext& context, const boost::json::object& page);

// 404 for a package name that names no package directory.
web::Response missing_package_page(const web::RequestContext& context, std::string_view package_name);

// A relative path ("src/a b.c") made safe for a URL path: each segment percent-encoded (only
// unreserved characters stay), the separating "/" kept.
std::string encode_url_path(std::string_view relative);

}  // namespace pelk
