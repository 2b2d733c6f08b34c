/*
 * Takes in pushed snapshots and answers pulls of them. A push opens an upload or is refused there;
 * the body then streams into it, and the finished upload moves into the store under the pusher's
 * name. A pull is planned first, and the plan decides between an archive sent from a file and one
 * packed while it is sent. pusher_of and answer_pull_plan also serve the version routes.
 */
#include "api/snapshot_api.h"

#include "api/error_response.h"
#include "access/access_gates.h"
#include "api/package_document.h"
#include "store/push_upload.h"
#include "store/snapshot_store.h"
#include "web/conditional_request.h"
#include "web/typed_upload.h"

#include <boost/beast/core/file.hpp>

#include <charconv>
#include <cstdint>
#include <optional>

namespace pelk {
namespace {

store::ReceivedBody received_body(const web::UploadResult& result) {
  // The limit is tested first, so a result that carries both the flag and an error counts as
  // over_limit, not as failed.
  if (result.exceeded_limit) return store::ReceivedBody::over_limit;
  if (result.error) return store::ReceivedBody::failed;
  return store::ReceivedBody::complete;
}

// The Content-Length of a push; none for a chunked body. The parser has checked the number.
std::optional<std::uint64_t> declared_body_size(const web::RequestHeader& header) {
  const auto field = header[web::http::field::content_length];
  std::uint64_t size = 0;
  // A number too large for 64 bits fails in from_chars and is treated like a missing one;
  // "1048576" gives 1048576.
  if (field.empty() || std::from_chars(field.data(), field.data() + field.size(), size).ec != std::errc{}) {
    return std::nullopt;
  }
  return size;
}

}  // namespace

std::string pusher_of(const AccessPolicy& access, const web::RequestHeader& header) {
  // With access off no token is looked up. The empty name also stands for a token that is not
  // configured, so callers cannot tell the two apart.
  if (!access.enabled()) return {};
  const AccessToken* token = access.find(bearer_token(header));
  return token != nullptr ? token->name : std::string();
}

void set_push_handler(web::Route& route, const store::SnapshotSettings& settings,
                      std::shared_ptr<const AccessPolicy> access) {
  // The second handler holds its own copy of the settings and a share of the policy, because it
  // runs after this call and its reference parameters have ended.
  web::set_typed_upload<store::PushUpload>(
      route,
      [](const web::RequestHeader& header, const web::RouteParams& params)
          -> std::variant<store::PushUpload, web::Outcome> {
        auto upload = store::open_push_upload(params.segment("name"), declared_body_size(header));
        if (!upload) return web::Outcome{to_refusal_response(upload.error(), header)};
        return std::move(*upload);
      },
      [settings, access](web::RequestContext& context, store::PushUpload& upload,
                         const web::UploadResult& result) -> web::Outcome {
        // Taken before the upload is moved away, since the name is still needed to drop the kept
        // answer.
        const std::string name = upload.package_name();
        auto replaced = store::replace_snapshot(std::move(upload), received_body(result), settings,
                                                pusher_of(*access, context.header));
        // Whatever became of it, this process's metadata answer must not outlive the push.
        forget_package_document(name);
        if (!replaced) return to_refusal_response(replaced.error(), context.header);
        return web::Response::empty();
      });
}

web::Outcome answer_pull_plan(web::RequestContext& context, store::PullPlan& plan, const std::string& etag) {
  web::Response response;
  response.content_type = "application/octet-stream";
  response.headers.set(web::http::field::etag, etag);
  if (plan.cached) {
    // Served from the file, with the framework's conditional and partial answers.
    boost::beast::file file;
    // release() ends the plan's ownership, so the descriptor has one owner and is closed once. The
    // plan can therefore be answered only once.
    file.native_handle(plan.cached->file.release());
    response.file = std::make_shared<web::http::file_body::value_type>();
    boost::beast::error_code error;
    response.file->reset(std::move(file), error);
    if (error) return to_json_response(ApiError::internal());
    return response;
  }
  // Packed while it is sent: an unchanged version needs no body, and a range of an archive not
  // yet made is answered whole (its Content-Length is unknown until the end).
  if (auto match = context.header[web::http::field::if_none_match];
      !match.empty() && web::if_none_match_matches(match, etag)) {
    // Returning before response.stream is set means the pack never starts.
    response.status = web::http::status::not_modified;
    return response;
  }
  // The pack moves into the closure because the body is produced after this function has returned,
  // when the plan may be gone.
  response.stream = [pack = std::move(plan.pack)](web::BodyStream& out) -> std::error_code {
    auto sink = [&out](const char* data, std::size_t size) -> std::error_code {
      // A refused write becomes an error for the pack, which is also handed the stream's cancelled
      // flag.
      if (!out.write(data, size)) return std::make_error_code(std::errc::operation_canceled);
      return {};
    };
    return pack(sink, &out.cancelled());
  };
  return response;
}

web::Handler make_pull_handler(const store::SnapshotSettings& settings) {
  return [settings](web::RequestContext& context) -> web::Outcome {
    auto plan = store::plan_pull(context.params.segment("name"), settings, context.head_only);
    if (!plan) return to_json_response(plan.error());
    return answer_pull_plan(context, *plan, "\"" + plan->version + "\"");
  };
}

}  // namespace pelk
