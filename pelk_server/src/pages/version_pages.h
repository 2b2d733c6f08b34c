#pragma once
// The versions page of a package: GET /packages/NAME/versions lists the stored versions (template
// "versions") with links to each one's archive and manifest and to its changes from the version
// before; with ?from=ID&to=ID it also shows the entries added, removed and changed between the
// two (at most 2,000). A package that does not exist answers the styled 404, as do ids that name
// no stored version.

#include "web/router.h"

namespace pelk {

web::Outcome package_versions(web::RequestContext& context);

}  // namespace pelk
