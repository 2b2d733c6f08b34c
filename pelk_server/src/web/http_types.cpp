#include "web/http_types.h"

#include <stdexcept>

namespace pelk::web {

Response Response::text(std::string body, http::status status) {
  Response response;
  response.status = status;
  response.content_type = kTextPlain;
  response.body = std::move(body);
  return response;
}

Response Response::json(std::string body, http::status status) {
  Response response;
  response.status = status;
  response.content_type = kApplicationJson;
  response.body = std::move(body);
  return response;
}

Response Response::empty(http::status status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::document(http::status status) {
  Response response;
  response.status = status;
  response.error_document = true;
  return response;
}

const std::string& RouteParams::segment(std::string_view name) const {
  auto found = segments.find(name);
  if (found == segments.end()) throw std::out_of_range("unbound segment parameter");
  return found->second;
}

std::uint64_t RouteParams::number(std::string_view name) const {
  auto found = numbers.find(name);
  if (found == numbers.end()) throw std::out_of_range("unbound number parameter");
  return found->second;
}

const std::optional<std::string>& RouteParams::query_value(std::string_view name) const {
  auto found = query.find(name);
  if (found == query.end()) throw std::out_of_range("unbound query parameter");
  return found->second;
}

}  // namespace pelk::web
