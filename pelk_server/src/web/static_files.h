#pragma once
// The static-file route: GET <base>/<path..> serves files below one directory of the operator's
// (symbolic links inside it are followed). The path is cleaned by the same rules as every
// `<path..>` parameter, so names beginning with "." are never served; a directory serves its
// "index.html"; anything else is unmatched (404). It is tried after every other route. Answers carry
// a strong ETag made of the file's inode, size and modification time, so they are answered
// conditionally and in ranges (conditional_request.h).

#include "web/router.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace pelk::web {

// The route serving `directory` (taken relative to the working directory now) under `base`.
// Its log name is the directory.
Route make_static_route(std::string directory, std::string base = "/static");

// The Content-Type for a file extension without its dot ("css"), compared without regard to
// case; empty for an unknown extension (the file is then sent without a Content-Type).
std::string_view content_type_for_extension(std::string_view extension);

// A strong validator from a file's identity and version: another inode, size or modification
// time gives another tag, so conditional and range requests never mix two versions.
std::string entity_tag_of(const struct stat& status);

}  // namespace pelk::web
