#pragma once
// The two answers an ApiError can become: the plain form of the API and the pages, and the JSON
// form of the archive download.

#include "package/api_error.h"
#include "web/http_types.h"

namespace pelk {

// The plain form: NotFound 404 and BadRequest 400 with the message as "text/plain; charset=utf-8";
// InternalServerError 500 with an empty body and no Content-Type; ServiceUnavailable 503 with the
// message and a Retry-After header; InsufficientStorage 507 with the message.
web::Response to_plain_response(const ApiError& error);

// The plain form of a refusal that says why (pushes): the same status and headers, plus the
// error's reason in the header Pelk-Reason (control and non-ASCII bytes escaped as \xHH, at most
// 1 KiB). A client whose Accept names application/json gets the body
// {"error": KIND, "reason": REASON} instead, KIND as the JSON form names it and REASON null when
// none is known.
web::Response to_refusal_response(const ApiError& error, const web::RequestHeader& request);

// The JSON form: status 200, "application/json", {"NotFound":"message"} or {"InternalServerError":null};
// ServiceUnavailable keeps its 503 and Retry-After: {"ServiceUnavailable":"message"}, and
// InsufficientStorage its 507: {"InsufficientStorage":"message"}.
web::Response to_json_response(const ApiError& error);

}  // namespace pelk
