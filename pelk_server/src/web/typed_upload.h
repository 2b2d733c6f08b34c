#pragma once
// Streamed bodies kept in an object of the route's own type. A route gives two typed functions:
// one that opens the object a body is written into (or answers at once, before the body is read),
// and one that handles the request once the body is in. The framework owns the type erasure in
// between, so a handler never inspects the sink it is handed.
//
//   web::set_typed_upload<MyUpload>(route, open_my_upload, handle_my_upload);
//
// `Upload` is movable and has `std::error_code write(const char* data, std::size_t size)`.

#include "web/router.h"

#include <functional>
#include <memory>
#include <utility>
#include <variant>

namespace pelk::web {

template <class Upload>
using TypedUploadOpener = std::function<std::variant<Upload, Outcome>(const RequestHeader&, const RouteParams&)>;

// `upload` is the object the opener made, holding what was written; `result` tells how the body
// arrived (its `sink` is the framework's own and of no use here).
template <class Upload>
using TypedUploadHandler = std::function<Outcome(RequestContext& context, Upload& upload, const UploadResult& result)>;

namespace detail {

template <class Upload>
class TypedUploadSink final : public UploadSink {
 public:
  explicit TypedUploadSink(Upload upload) : upload_(std::move(upload)) {}
  std::error_code write(const char* data, std::size_t size) override { return upload_.write(data, size); }
  Upload& upload() { return upload_; }

 private:
  Upload upload_;
};

}  // namespace detail

// Makes `route` a streamed route (BodyMode::streamed) whose body goes into an `Upload`. A
// request that reaches the handler without an upload of this route's type (a body forwarded from
// another streamed route) is answered 500.
template <class Upload>
void set_typed_upload(Route& route, TypedUploadOpener<Upload> open, TypedUploadHandler<Upload> handle) {
  using Sink = detail::TypedUploadSink<Upload>;
  route.body = BodyMode::streamed;
  route.open_upload = [open = std::move(open)](const RequestHeader& header, const RouteParams& params)
      -> std::variant<std::unique_ptr<UploadSink>, Outcome> {
    auto opened = open(header, params);
    if (auto* answer = std::get_if<Outcome>(&opened)) return std::move(*answer);
    return std::make_unique<Sink>(std::move(std::get<Upload>(opened)));
  };
  route.handler = [handle = std::move(handle)](RequestContext& context) -> Outcome {
    auto* sink = context.upload ? dynamic_cast<Sink*>(context.upload->sink.get()) : nullptr;
    if (sink == nullptr) return Response::empty(http::status::internal_server_error);
    return handle(context, sink->upload(), *context.upload);
  };
}

}  // namespace pelk::web
