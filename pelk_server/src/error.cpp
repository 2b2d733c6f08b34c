#include "error.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace pelk {
namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace

web::Response to_plain_response(const ApiError& error) {
  return std::visit(
      Overloaded{
          [](const ApiError::NotFound& kind) { return web::Response::text(kind.message, web::http::status::not_found); },
          [](const ApiError::InternalServerError&) {
            return web::Response::empty(web::http::status::internal_server_error);
          },
          [](const ApiError::BadRequest& kind) {
            return web::Response::text(kind.message, web::http::status::bad_request);
          },
      },
      error.kind);
}

web::Response to_json_response(const ApiError& error) {
  boost::json::object document = std::visit(
      Overloaded{
          [](const ApiError::NotFound& kind) { return boost::json::object{{"NotFound", kind.message}}; },
          [](const ApiError::InternalServerError&) { return boost::json::object{{"InternalServerError", nullptr}}; },
          [](const ApiError::BadRequest& kind) { return boost::json::object{{"BadRequest", kind.message}}; },
      },
      error.kind);
  return web::Response::json(boost::json::serialize(document));
}

}  // namespace pelk
