#pragma once
// The route table of pelk-server: six page routes under "/packages", five API routes under
// "/api", and the static files of "./static" under "/static", after every other route.

#include "archive/limits.h"
#include "web/router.h"
#include "web/settings.h"

namespace pelk {

// What the route table takes from the settings.
struct RouteSettings {
  ArchiveLimits archive_limits;
  static RouteSettings from(const web::Settings& settings);
};

// The largest push body; one byte more is refused as an incomplete upload.
inline constexpr std::uint64_t kPushBodyLimit = 268'435'456;

web::Router build_routes(const RouteSettings& settings);

}  // namespace pelk
