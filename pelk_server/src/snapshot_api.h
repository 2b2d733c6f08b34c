#pragma once
// The snapshot routes: push_tarball (POST /api/pkg/<name>/push, the body is a .tar.gz) and
// pull_tarball (GET /api/pkg/<name>/pull). A push never leaves a mixed or missing snapshot: the
// archive is unpacked into a staging directory beside `repo` and swapped in by one atomic rename.
// Pushes to one package, and a push against a pull, are serialised by an advisory lock (flock) on
// the package directory: exclusive for the unpack, swap and load, shared for a pull's load and walk.

#include "archive/limits.h"
#include "web/router.h"

namespace pelk {

// Opens the upload sink of a push: a fresh temporary file in the package directory, so that the
// body arrives without waiting for the package lock. An invalid name or a missing package
// directory answers 500 at once (nothing created, the body is not read).
std::variant<std::unique_ptr<web::UploadSink>, web::Outcome> open_push_upload(const web::RequestHeader& header,
                                                                              const web::RouteParams& params);

// The push handler (runs on a blocking thread). Under the package lock it moves the received body
// to upload.tar.gz, then: over the limit 400 "Incomplete upload"; a body that failed 500; else
// unpack into staging, require a top-level Pelk.toml that parses, swap staging and `repo`, remove
// the old tree and load the package. 200 with an empty body (and upload.tar.gz removed) on
// success, 500 otherwise; only a valid new snapshot ever replaces the previous one.
web::Handler make_push_tarball(ArchiveLimits limits);

// The pull handler: the snapshot packed as "application/octet-stream", or, with status 200, the
// JSON error form: NotFound "repo with name {} does not exist" when the package does not load,
// InternalServerError when packing fails.
web::Outcome pull_tarball(web::RequestContext& context);

}  // namespace pelk
