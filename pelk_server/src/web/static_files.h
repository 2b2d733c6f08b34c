#pragma once
// The static-file route: GET <base>/<path..> serves files below one directory of the operator's
// (symbolic links inside it are followed). The path is cleaned by the same rules as every
// `<path..>` parameter, so names beginning with "." are never served; a directory serves its
// "index.html"; anything else is unmatched (404). It is tried after every other route. Answers carry
// a strong ETag made of the file's inode, size and modification time, so they are answered
// conditionally and in ranges (conditional_request.h). Text formats go gzip-compressed to clients
// that take gzip (their ETag then ends "-gzip").
//
// Every file also answers under its hashed name, the plain name with the digest of its content
// before the extension ("pelk.css" as "pelk.0123456789abcdef.css"), when no file has that name
// itself. While the digest matches, the answer carries "Cache-Control: public, max-age=31536000,
// immutable": a changed file gets another name, so a cached copy never needs asking after. A
// digest that no longer matches is answered with the file as it is now and "Cache-Control:
// no-cache". Plain names are answered as always, without Cache-Control.

#include "web/router.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelk::web {

// The route serving `directory` (taken relative to the working directory now) under `base`.
// Its log name is the directory. `compress`: text formats go gzip-compressed to clients that take
// it; false sends every file as it is.
Route make_static_route(std::string directory, std::string base = "/static", bool compress = true);

inline constexpr std::size_t kStaticDigestLength = 16;

// The href of `relative` (a clean path below `directory`, which the route serves under `base`) by
// its hashed name: "/static/vendor/x.min.0123456789abcdef.js" for "vendor/x.min.js". The plain
// href ("/static/vendor/x.min.js") when the file cannot be read, is larger than the files kept
// in memory, or has no extension. Reads the file once per version (it is kept for the route).
std::string static_asset_href(std::string_view relative, const std::filesystem::path& directory = "static",
                              std::string_view base = "/static");

// The digest a hashed name carries: kStaticDigestLength lowercase hex digits (CRC-32 and Adler-32
// of `content`), which tell versions of one file apart; no protection against crafted collisions.
std::string static_digest_of(std::string_view content);

// The Content-Type for a file extension without its dot ("css"), compared without regard to
// case; empty for an unknown extension (the file is then sent without a Content-Type).
std::string_view content_type_for_extension(std::string_view extension);

// A strong validator from a file's identity and version: another inode, size or modification
// time gives another tag, so conditional and range requests never mix two versions.
std::string entity_tag_of(const struct stat& status);

}  // namespace pelk::web
