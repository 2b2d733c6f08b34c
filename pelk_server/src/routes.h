#pragma once
// The route table of pelk-server: the page routes under "/packages" (the file browser among
// them), five API routes under "/api", the operators' probes and metrics (operations.h), and the
// static files of "./static" under "/static", after every other route. With
// access control configured, creation and pushes need a token that may write the package, and
// (with `auth.read`) every route but the static files needs a valid token.

#include "access/access_policy.h"
#include "pages/file_pages.h"
#include "package/model.h"
#include "store/snapshot_store.h"
#include "web/router.h"
#include "web/settings.h"

#include <memory>

namespace pelk {

// What the route table takes from the settings.
struct RouteSettings {
  store::SnapshotSettings snapshots;
  std::uint64_t config_size_limit = kDefaultConfigSizeLimit;  // limits.config
  std::shared_ptr<const AccessPolicy> access = std::make_shared<AccessPolicy>();  // off by default
  bool metrics = true;  // mount GET /metrics
  FilePageSettings file_pages;
  static RouteSettings from(const web::Settings& settings);
};

// The largest push body; one byte more is refused as an incomplete upload.
inline constexpr std::uint64_t kPushBodyLimit = store::kPushBodyLimit;

web::Router build_routes(const RouteSettings& settings);

}  // namespace pelk
