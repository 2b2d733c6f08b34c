#include "snapshot_api.h"

#include "error_response.h"
#include "store/push_upload.h"
#include "store/snapshot_store.h"
#include "web/typed_upload.h"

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
    auto archive = store::read_snapshot_archive(context.params.segment("name"), settings);
    if (!archive) return to_json_response(archive.error());
    web::Response response;
    response.content_type = "application/octet-stream";
    response.body = std::move(*archive);
    return response;
  };
}

}  // namespace pelk
