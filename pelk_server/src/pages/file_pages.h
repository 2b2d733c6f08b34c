#pragma once
// The file browser of a package: GET /packages/NAME/files/PATH.. shows a folder's listing or a
// file's view (templates "directory" and "file_view"), GET /packages/NAME/raw/PATH.. answers a
// file's bytes. Every request opens the snapshot once and resolves its path beneath that tree
// (store/snapshot_files.h), so a push meanwhile cannot mix two trees. A package that does not
// exist answers the styled 404, one that exists but does not load 500 (as the other pages), and
// a path that is missing or leads out of the tree 404.

#include "web/router.h"

#include <cstddef>
#include <cstdint>

namespace pelk {

// A text file of more lines is summarised with a link to its raw bytes: each line costs an anchor.
inline constexpr std::size_t kMaxViewLines = 20000;

struct FilePageSettings {
  // Files larger than this are summarised with a download link instead of shown (limits.file-view).
  std::uint64_t file_view_limit = 1 << 20;
  // Views are sent gzip-compressed to clients that take it (the setting `compress`); a large
  // file's view is kept rendered in that form too.
  bool compress = true;
};

// GET /packages/<name>/files/<path..>; bound to a route with an <id> segment
// (/packages/<name>/versions/<id>/files/<path..>), the same pages of that stored version's tree,
// whose links stay within it; an id that names no stored version answers the styled 404.
web::Handler make_file_browser(FilePageSettings settings);

// GET /packages/<name>/raw/<path..>: the file's bytes, answered conditionally and in ranges. Text
// (no NUL, well-formed UTF-8 in the first bytes) is "text/plain; charset=utf-8"; anything else has
// the type of its extension and comes as an attachment unless it is a raster image. The answer is
// sandboxed (Content-Security-Policy), so a stored page or drawing never runs as this site.
// With an <id> segment, a file of that stored version.
web::Outcome raw_file(web::RequestContext& context);

}  // namespace pelk
