/*
 * Turns an ApiError into an HTTP response by visiting the variant in its kind, once for each form
 * of answer. The plain form fixes status, body and retry header. The refusal form starts from that
 * plain response, swaps the body for JSON when the client accepts it, and adds the reason as a
 * header. The JSON form is built separately and carries the kind as the key of a single-member
 * object. The functions share no mutable state, so they can be called in any order.
 */
#include "api/error_response.h"

#include "pelk_common/utf8.h"
#include "web/error_document.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace pelk {
namespace {

// Joins several lambdas into one visitor by inheriting the call operator of each. The visits below
// have no catch-all lambda, so a new kind of ApiError does not compile until each of them handles
// it.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

constexpr std::string_view kReasonHeader = "Pelk-Reason";
// Counts the text after escaping, with the closing dots included.
constexpr std::size_t kMaxReasonHeader = 1024;

// The views point at string literals, so they outlive the error. The spellings must stay equal to
// the keys in to_json_response.
std::string_view kind_name(const ApiError& error) {
  return std::visit(Overloaded{
                        [](const ApiError::NotFound&) { return std::string_view{"NotFound"}; },
                        [](const ApiError::InternalServerError&) { return std::string_view{"InternalServerError"}; },
                        [](const ApiError::BadRequest&) { return std::string_view{"BadRequest"}; },
                        [](const ApiError::ServiceUnavailable&) { return std::string_view{"ServiceUnavailable"}; },
                        [](const ApiError::InsufficientStorage&) { return std::string_view{"InsufficientStorage"}; },
                    },
                    error.kind);
}

// A header value of printable ASCII only: what every client reads the same way.
std::string header_text(std::string_view reason) {
  std::string text;
  for (char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    // The test needs the unsigned byte: where char is signed, 0xC3 would be negative and could not
    // be formatted as two hex digits.
    if (byte < 0x20 || byte >= 0x7F) {
      text += fmt::format("\\x{:02x}", byte);
    } else {
      text += c;
    }
    // An escape adds four characters at once, so the text can overshoot before it is cut: 1022
    // characters plus an escaped newline make 1026, cut to 1021 and three dots, 1024 in all. The
    // cut can fall inside an escape.
    if (text.size() >= kMaxReasonHeader) {
      text.resize(kMaxReasonHeader - 3);
      text += "...";
      break;
    }
  }
  return text;
}

}  // namespace

web::Response to_refusal_response(const ApiError& error, const web::RequestHeader& request) {
  // Status and Retry-After come from here and survive the JSON branch, which replaces only the
  // content type and the body.
  web::Response response = to_plain_response(error);
  const auto accept = request[web::http::field::accept];
  if (web::accepts_json({accept.data(), accept.size()})) {
    boost::json::object document{{"error", kind_name(error)}, {"reason", nullptr}};
    // The reason may hold arbitrary bytes, but JSON text must be UTF-8.
    if (!error.reason.empty()) document["reason"] = to_utf8_lossy(error.reason);
    response.content_type = std::string{web::kApplicationJson};
    response.body = boost::json::serialize(document);
  }
  if (!error.reason.empty()) response.headers.set(kReasonHeader, header_text(error.reason));
  return response;
}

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
  // The kinds not singled out below keep the status set here, so a client has to read the key to
  // tell them apart.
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
