#include "snapshot_api.h"

#include "error_response.h"
#include "store/push_upload.h"
#include "store/snapshot_store.h"
#include "web/typed_upload.h"

#include <unistd.h>

namespace pelk {
namespace {

store::ReceivedBody received_body(const web::UploadResult& result) {
  if (result.exceeded_limit) return store::ReceivedBody::over_limit;
  if (result.error) return store::ReceivedBody::failed;
  return store::ReceivedBody::complete;
}

}  // namespace

void set_push_handler(web::Route& route, const store::SnapshotSettings& settings) {
  web::set_typed_upload<store::PushUpload>(
      route,
      [](const web::RequestHeader&, const web::RouteParams& params) -> std::variant<store::PushUpload, web::Outcome> {
        auto upload = store::open_push_upload(params.segment("name"));
        if (!upload) return web::Outcome{to_plain_response(upload.error())};
        return std::move(*upload);
      },
      [settings](web::RequestContext&, store::PushUpload& upload, const web::UploadResult& result) -> web::Outcome {
        auto replaced = store::replace_snapshot(std::move(upload), received_body(result), settings);
        if (!replaced) return to_plain_response(replaced.error());
        return web::Response::empty();
      });
}

web::Handler make_pull_handler(const store::SnapshotSettings& settings) {
  return [settings](web::RequestContext& context) -> web::Outcome {
    auto plan = store::plan_pull(context.params.segment("name"), settings, false);
    if (!plan) return to_json_response(plan.error());
    web::Response response;
    response.content_type = "application/octet-stream";
    if (plan->cached) {
      std::error_code error;
      std::string archive(plan->cached->size, '\0');
      if (::pread(plan->cached->file.get(), archive.data(), archive.size(), 0) != static_cast<ssize_t>(archive.size())) {
        return to_json_response(ApiError::internal());
      }
      response.body = std::move(archive);
      return response;
    }
    auto collect = [&](const char* data, std::size_t size) -> std::error_code {
      response.body.append(data, size);
      return {};
    };
    if (plan->pack(collect, nullptr)) return to_json_response(ApiError::internal());
    return response;
  };
}

}  // namespace pelk
