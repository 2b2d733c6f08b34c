#pragma once
// The two ordinary states in which a package does not load yet, and the page that says so: a
// package just created has no snapshot until its first push, and a pushed package has no build
// record (Package.toml) until a build writes one. Every page of such a package shows the state
// page "package_state" with what is missing and what to do, rather than a failure.

#include "web/http_types.h"

#include <optional>
#include <string_view>

namespace pelk {

enum class UnfinishedState {
  no_snapshot,  // there is no current snapshot (snapshot_location.h), or it has no Pelk.toml
  no_metadata,  // the snapshot has its Pelk.toml, DATA/repos/NAME/Package.toml does not exist
};

// The state of the existing package `name` when it is one of the two above (an open and two stat
// calls; only "does not exist" counts, any other failure is left to the load); otherwise none. A
// push under way never makes a package look unfinished: readers' current snapshot is used.
std::optional<UnfinishedState> unfinished_state(std::string_view name);

// 200 with "package_state" for `name` in `state`: the context {package_name, package_href,
// state ("no_snapshot" or "no_metadata"), no_snapshot, no_metadata, push_command}. Without that
// template, the error page for 500.
web::Response package_state_page(const web::RequestContext& context, std::string_view name, UnfinishedState state);

// The answer of a page whose package failed to load: the error page of the status (the styled one
// on the page routes, see web/styled_errors.h), never an empty body.
web::Response failed_page(unsigned status = 500);

}  // namespace pelk
