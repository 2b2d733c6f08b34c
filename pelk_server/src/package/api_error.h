#pragma once
// ApiError: the one error value of the store operations and the request handlers. It is a plain
// value: the store knows nothing of HTTP. api/error_response.h turns it into an answer, in the plain
// form (the kind's status, the message as text) or, for the archive download only, in the JSON
// form (status 200, the kind named in a JSON document).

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

  // The package is busy (its lock was not granted in time); the client may try again later.
  // 503 with the message and a Retry-After of `retry_after_seconds`.
  struct ServiceUnavailable {
    std::string message;
    unsigned retry_after_seconds = 1;
  };

  // The data directory's file system has too little free space for the upload (checked before
  // its body is read). 507 with the message.
  struct InsufficientStorage {
    std::string message;
  };

  std::variant<NotFound, InternalServerError, BadRequest, ServiceUnavailable, InsufficientStorage> kind;
  // Why, in words, where the failing operation knows ("damaged gzip stream", "Package.toml cannot
  // be read: ..."); empty when it does not. Never part of the kind's own answer: routes that say
  // why send it beside that answer (api/error_response.h). It names no secret: no token, and no
  // path outside the package.
  std::string reason;

  static ApiError not_found(std::string message) { return {NotFound{std::move(message)}, {}}; }
  static ApiError internal() { return {InternalServerError{}, {}}; }
  static ApiError bad_request(std::string message) { return {BadRequest{std::move(message)}, {}}; }
  static ApiError unavailable(std::string message, unsigned retry_after_seconds) {
    return {ServiceUnavailable{std::move(message), retry_after_seconds}, {}};
  }
  static ApiError insufficient_storage(std::string message) { return {InsufficientStorage{std::move(message)}, {}}; }

  // The same error with `why` as its reason.
  ApiError because(std::string why) && {
    reason = std::move(why);
    return std::move(*this);
  }

  bool is_internal() const { return std::holds_alternative<InternalServerError>(kind); }
};

}  // namespace pelk
