#pragma once
// The snapshot routes: POST /api/pkg/<name>/push (the body is a .tar.gz) and GET
// /api/pkg/<name>/pull. They read the request and map the store's result to the answer; the
// storage work lives in store/snapshot_store.h.

#include "access/access_policy.h"
#include "store/snapshot_store.h"
#include "web/router.h"

#include <memory>
#include <string>

namespace pelk {

// Makes `route` the push route: the body streams into a store::PushUpload of the package (an
// invalid name or a missing package directory answers 500 at once, the body unread), then
// store::replace_snapshot runs on a blocking thread. 200 with an empty body on success; 400
// "Incomplete upload" for a body over the push limit; 503 with Retry-After when the package stays
// busy past the lock timeout; 500 otherwise. Each refusal also says why (to_refusal_response):
// the Pelk-Reason header, and a JSON body for clients that ask for JSON.
// The version a push makes records the name of the token it presented (`access`; none when off).
void set_push_handler(web::Route& route, const store::SnapshotSettings& settings,
                      std::shared_ptr<const AccessPolicy> access = std::make_shared<AccessPolicy>());

// The name of the configured token the request presents; empty when there is none.
std::string pusher_of(const AccessPolicy& access, const web::RequestHeader& header);

// The pull handler: the snapshot packed as "application/octet-stream", or, with status 200, the
// JSON error form: NotFound "repo with name {} does not exist" when the package does not load,
// InternalServerError when packing fails; a busy package answers 503 with Retry-After.
web::Handler make_pull_handler(const store::SnapshotSettings& settings);

// The answer of a planned pull: the cached archive from its file (conditional and partial answers
// by the framework), or the pack streamed as it is made (304 when `etag` matches If-None-Match).
// `etag` is the quoted ETag sent with it. InternalServerError in the JSON form when the cached
// file cannot be handed on.
web::Outcome answer_pull_plan(web::RequestContext& context, store::PullPlan& plan, const std::string& etag);

}  // namespace pelk
