#pragma once
// The line diff of one file between two stored versions:
// GET /packages/NAME/versions/ID/diff/PATH?from=ID shows the lines removed and added from
// version `from` to version ID (template "version_diff"), with three lines of context around each
// change. Both trees are held open for the request. A file missing (or not a regular file) in one
// version counts as empty there, and the page says so. A file that is binary, larger than
// limits.file-view or longer than the file view's line limit, or a pair that differs in more than
// 2,000 lines, is not diffed: the page says why and links the two raw files. A package, version
// or path found in neither version answers the styled 404.

#include "pages/file_pages.h"
#include "web/router.h"

namespace pelk {

web::Handler make_version_diff_page(FilePageSettings settings);

// The diff page's link for `path` from version `from` to version `to` of the package `name`.
std::string version_diff_href(std::string_view name, std::string_view from, std::string_view to, std::string_view path);

}  // namespace pelk
