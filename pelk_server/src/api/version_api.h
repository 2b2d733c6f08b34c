#pragma once
// The routes of stored versions, beside the snapshot routes (store/version_history.h):
//   GET  /api/pkg/<name>/versions                 the versions, newest push first (JSON array)
//   GET  /api/pkg/<name>/versions/<id>/manifest   the version's manifest (JSON)
//   GET  /api/pkg/<name>/versions/<id>/pull       the version's archive
//   POST /api/pkg/<name>/versions/<id>/restore    makes the version current again
// A package or version that is not there is 404 with the JSON refusal form (to_refusal_response,
// asked for as JSON); a busy package 503 with Retry-After.

#include "access/access_policy.h"
#include "store/snapshot_store.h"
#include "web/router.h"

#include <memory>

namespace pelk {

// [{"id","pushed","pushed_unix","pusher","size","entries","current"}...]: `pushed` as RFC 3339 UTC
// text, `pushed_unix` whole seconds, `pusher` the token's name or null.
web::Outcome list_versions(web::RequestContext& context);

// {"id", "entries": [{"path","kind","mode","size","mtime","sha256"}...]}: `kind` "directory",
// "file" or "symlink"; `mode` octal text; `sha256` of a file's content or a link's target, null
// for a directory. With `?format=text`, the canonical text itself ("text/plain"), whose SHA-256
// is the id (archive/tree_manifest.h).
web::Outcome version_manifest(web::RequestContext& context);

// The archive of a version: the same bytes as a pull of the same tree gives, cached like it;
// `ETag` the quoted id, `Cache-Control` immutable (an older version's archive never changes; the
// current version's archive is the current pull's), `Pelk-Version` the id. Range and conditional
// requests as for a pull.
web::Handler make_version_pull_handler(const store::SnapshotSettings& settings);

// Restores the version (store::restore_version) and answers its record as list_versions shows
// one; the pusher is the token's name.
web::Handler make_restore_handler(const store::SnapshotSettings& settings, std::shared_ptr<const AccessPolicy> access);

}  // namespace pelk
