#pragma once
// The page routes under "/packages": the package list with its search, a package's main page and
// its repository file view (rendered from the templates "packages", "package_home" and "file"),
// and the plain-text answers of the file search and the artifact pages, which touch no disk.
// Handlers return their response; a package in an unfinished state (package_state.h) shows the
// state page, and any other failure answers the error page of its status (styled on these routes).

#include "web/http_types.h"
#include "web/router.h"

#include <string>
#include <string_view>

namespace pelk {

// GET /packages?<q>: lists every DATA/repos/E with a readable E/repo/Pelk.toml, filtered by `q`
// (a byte substring of the configured name or description), with its latest build from
// E/Package.toml when readable; `sort=date` orders by build date (else by name) and `page=N`
// picks a page of 100. Any unreadable listing or configuration answers 500 after a warning. At
// debug level, logs each parsed package's directory name and a short excerpt of its description.
web::Outcome search_packages(web::RequestContext& context);

// GET /packages/<name>: loads the package, writes its configured name as one line to standard
// output and renders "package_home", with the snapshot's README and totals (package_overview.h)
// and links made from the directory name. A failed write to standard output other than a closed
// one throws, so the request ends as a failed handler. A name with no package directory answers
// the styled 404 (page_render.h) and writes no line; a package with no snapshot or no
// Package.toml yet shows the state page (200) and writes no line. `compress`: the page goes
// gzip-compressed to clients that take it (it is kept as it is sent).
web::Handler make_package_page(bool compress);

// The same page from memory, for Route::quick: the page kept for the package's current tree while
// the tree and the files the page shows keep their stamps (writing the view's line); none when
// there is no such page, and make_package_page's handler then makes it.
web::QuickHandler make_kept_package_page(bool compress);

// GET /packages/<name>/~repo/<path..>: loads the package and renders "file" (the state page for an
// unfinished package); the path (already checked by the route's conversion) is not looked at.
web::Outcome repo_file(web::RequestContext& context);

// GET /: a redirect (302) to the package list.
web::Outcome redirect_to_packages(web::RequestContext& context);

// GET /packages/<name>/~repo?<q>: "Search within NAME for None" or "... for Some(\"q\")".
web::Outcome search_repo_files(web::RequestContext& context);

// GET /packages/<name>/artifacts: "Artifacts for package NAME".
web::Outcome list_artifacts(web::RequestContext& context);

// GET /packages/<name>/artifacts/<id>: "Artifact ID details for package NAME".
web::Outcome artifact_detail(web::RequestContext& context);

// The line package_main writes for a package: the configured name with control characters made
// visible, so that one page view is always one line.
std::string package_view_line(std::string_view configured_name);

}  // namespace pelk
