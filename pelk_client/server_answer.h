#pragma once
// What the server's answers mean to a person: the shared readings of statuses that any command
// can meet (access control, a busy package, an unexpected status) and of a transport failure.

#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace pelk::client {

// A package name the server can take as one path segment: not empty, not "." or "..", no "/"
// and no NUL. usage otherwise.
[[nodiscard]] std::expected<void, ClientError> check_package_name(std::string_view name);

// The answer with a JSON refusal body ({"error": KIND, "reason": TEXT}) as the plain text of its
// reason (or of its kind when it gives none), so that messages show the server's words, not its
// JSON; any other answer as it is.
HttpResponse with_refusal_as_text(const HttpResponse& response);

// GET `path` and parse its JSON answer. 404: not_found with `missing`; another status: unexpected_answer for
// `action` `subject` (a JSON refusal shown by its reason); a failure to talk: transport_error
// (an answer past the 16 MiB cap among them); a body that is not JSON: refused.
[[nodiscard]] std::expected<boost::json::value, ClientError> fetch_json(const HttpClient& client,
                                                                       const std::string& path,
                                                                       std::string_view action,
                                                                       std::string_view subject,
                                                                       std::string missing);

// The error for an answer the command does not handle itself: 401 (a token is needed, or the one
// given is not accepted), 403 (this token may not `action` NAME), 404, 503 (busy; Retry-After),
// and any other status, with the server's text when it sent a short one.
ClientError unexpected_answer(const HttpResponse& response, std::string_view action, std::string_view name,
                              bool has_token);

// A failure to talk HTTP at all: network (exit 3), naming the server; an answer larger than the
// request's bound is failure (exit 1).
ClientError transport_error(const HttpFailure& failure, std::string_view url);

// The body as a one-line message safe for a terminal (see readable_body: an HTML page reduced to
// its title or text, control characters made visible, at most about 300 bytes); empty for a body
// that is not text.
std::string short_text(const HttpResponse& response);

// "; the server says: REASON" when the answer carries the server's reason for a refusal (the
// Pelk-Reason header; at most 300 bytes, control characters as spaces), else empty.
std::string server_reason(const HttpResponse& response);

}  // namespace pelk::client
