#include "web/styled_errors.h"

#include "web/error_document.h"
#include "web/templates.h"

#include <boost/json/object.hpp>

#include <algorithm>

namespace pelk::web {

bool StyledErrors::covers(std::string_view target) const {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  return std::any_of(path_prefixes.begin(), path_prefixes.end(), [&](const std::string& prefix) {
    if (prefix == "/") return path == "/";
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
  });
}

std::optional<Response> StyledErrors::render(unsigned code, std::string_view target) const {
  if (templates == nullptr || !covers(target)) return std::nullopt;
  const std::vector<std::string> names = templates->names();
  if (!std::binary_search(names.begin(), names.end(), std::string_view("error"))) return std::nullopt;
  boost::json::object page;
  page["code"] = std::to_string(code);
  page["reason"] = status_reason(code);
  page["description"] = status_description(code);
  page["ident"] = ident ? boost::json::value(*ident) : boost::json::value(nullptr);
  Response rendered = templates->render("error", page);
  if (rendered.status != http::status::ok || rendered.error_document) return std::nullopt;
  return rendered;
}

std::string_view target_of_unread_request(std::string_view bytes) {
  std::size_t space = bytes.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = bytes.substr(space + 1);
  return rest.substr(0, rest.find_first_of(" \r\n"));
}

}  // namespace pelk::web
