#pragma once
// ApiError: the one error value of the store operations and the request handlers. A handler that
// ends with one answers in the plain form (the kind's status, the message as text) or, for the
// archive download only, in the JSON form (status 200, the kind named in a JSON document).

#include "web/http_types.h"

#include <string>
#include <variant>

namespace pelk {

struct ApiError {
  // The named package cannot be loaded. 404 with the message.
  struct NotFound {
    std::string message;
  };
  // Any storage failure; the cause is logged where it happened, never sent. 500, empty body.
  struct InternalServerError {};
  // The request itself is unacceptable (an upload over its limit). 400 with the message.
  struct BadRequest {
    std::string message;
  };

  std::variant<NotFound, InternalServerError, BadRequest> kind;

  static ApiError not_found(std::string message) { return {NotFound{std::move(message)}}; }
  static ApiError internal() { return {InternalServerError{}}; }
  static ApiError bad_request(std::string message) { return {BadRequest{std::move(message)}}; }

  bool is_internal() const { return std::holds_alternative<InternalServerError>(kind); }
};

// The plain form: NotFound 404 and BadRequest 400 with the message as "text/plain; charset=utf-8";
// InternalServerError 500 with an empty body and no Content-Type.
web::Response to_plain_response(const ApiError& error);

// The JSON form: status 200, "application/json", {"NotFound":"message"} or {"InternalServerError":null}.
web::Response to_json_response(const ApiError& error);

}  // namespace pelk
