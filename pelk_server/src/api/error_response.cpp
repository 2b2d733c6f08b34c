#include "api/error_response.h"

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
          [](const ApiError::ServiceUnavailable& kind) {
            auto response = web::Response::text(kind.message, web::http::status::service_unavailable);
            response.headers.set(web::http::field::retry_after, std::to_string(kind.retry_after_seconds));
            return response;
          },
          [](const ApiError::InsufficientStorage& kind) {
            return web::Response::text(kind.message, web::http::status::insufficient_storage);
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
          [](const ApiError::ServiceUnavailable& kind) {
            return boost::json::object{{"ServiceUnavailable", kind.message}};
          },
          [](const ApiError::InsufficientStorage& kind) {
            return boost::json::object{{"InsufficientStorage", kind.message}};
          },
      },
      error.kind);
  auto response = web::Response::json(boost::json::serialize(document));
  // A full disk, like a busy package, is no answer about the snapshot: it keeps its status.
  if (std::holds_alternative<ApiError::InsufficientStorage>(error.kind)) {
    response.status = web::http::status::insufficient_storage;
  }
  // A busy package is no answer about the snapshot: the client is told to come back, as in the
  // plain form, instead of the status 200 of the other kinds.
  if (const auto* busy = std::get_if<ApiError::ServiceUnavailable>(&error.kind)) {
    response.status = web::http::status::service_unavailable;
    response.headers.set(web::http::field::retry_after, std::to_string(busy->retry_after_seconds));
  }
  return response;
}

}  // namespace pelk
