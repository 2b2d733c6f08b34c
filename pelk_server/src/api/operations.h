#pragma once
// The routes that operators and their tools ask, not people: liveness, readiness and metrics.
//   GET /healthz  200 "ok" while the process serves.
//   GET /readyz   200 {"ready": true} when the packages directory (DATA/repos) can be listed,
//                 read and written, or is missing and can be made, and the page templates are
//                 loaded; else 503 {"ready": false, "reason": "..."}.
//   GET /metrics  the Prometheus text format (metrics/server_metrics.h).

#include "web/http_types.h"

namespace pelk {

web::Outcome healthz(web::RequestContext& context);
web::Outcome readyz(web::RequestContext& context);
web::Outcome metrics_text(web::RequestContext& context);

}  // namespace pelk
