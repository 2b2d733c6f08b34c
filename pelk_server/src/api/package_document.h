#pragma once
// The metadata document of a package, [PackageMeta, PelkConfig] as compact JSON, and the answer
// of GET /api/pkg/NAME made from it. The answer is kept per package while every file the load
// reads keeps its stamp (pelk_common/file_stamp.h): the snapshot directory (a push brings a new
// one; an entry added or removed at its top changes its times), its Pelk.toml, the package's
// Package.toml, and each link at the snapshot's top (whether it resolves decides whether the
// package loads). The stamps are looked at again once a kept answer's last look is a second old,
// so an edit by hand or a push by another process shows within a second, well before it has
// settled; a push through this process forgets the package's answer at once. An answer made from
// a file changed less than two seconds before is made afresh each time.

#include "package/model.h"
#include "web/http_types.h"
#include "web/response_cache.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace pelk {

// Bytes of answers kept, counted as web::ResponseCache counts them; at about 1 KiB for a small
// package's answer, some eight thousand packages.
inline constexpr std::size_t kKeptDocumentBytes = 8 << 20;
// How long a kept answer is given without a look at its files.
inline constexpr std::chrono::milliseconds kDocumentRecheckPeriod{1000};

// The document of a loaded package: its meta and config in their JSON forms, in this order.
std::string package_document(const Package& package);

// The answer for the package `name`: 200 with its document, or 404 "repo with name NAME does not
// exist" when it does not load (load_package has logged why, as it does at every such request:
// failures are never kept). Answers are kept in `cache`, by package name.
web::Response package_document_response(std::string_view name, web::ResponseCache& cache);

// The one cache of these answers that the route uses (kKeptDocumentBytes, kDocumentRecheckPeriod).
web::ResponseCache& kept_package_documents();

// Drops the kept answer of `name`: its files were changed through this process (a push).
void forget_package_document(std::string_view name);

}  // namespace pelk
