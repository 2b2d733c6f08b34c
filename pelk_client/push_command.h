#pragma once
// `pelk push`: a directory (or the committed tree of a git work tree) packed as .tar.gz while it
// is uploaded to POST /api/pkg/NAME/push. The packer runs on its own thread (and deflates on every
// core) and hands the archive to the upload through a bounded pipe: nothing is written to disk,
// and memory stays bounded whatever the tree's size.

#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"
#include "pelk_client/push_plan.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelk::client {


// Checks before sending anything: the directory exists and has a Pelk.toml at its top that parses
// and is not excluded, and no symbolic link leads out of the tree, nowhere, or to an excluded
// entry (local_file otherwise, naming each such link and where it leads). In-tree links go as
// links, files with several names in the tree as hard links. Then packs and uploads. The server's refusals become
// readable errors; for its 500 the client looks again at what the server holds to say whether the
// previous snapshot was kept (the archive was refused) or the new one is stored but the package
// lacks its build metadata (Package.toml). With dry_run nothing is sent: the entries that would
// go are listed on standard output with their total size. A --git push warns on standard error
// when the work tree has uncommitted changes (they are not sent).
[[nodiscard]] std::expected<void, ClientError> run_push(const HttpClient& client, const PushOptions& options);

// The name a push uses without --name: the last component of the directory's absolute path.
[[nodiscard]] std::expected<std::string, ClientError> default_package_name(const std::string& directory);

}  // namespace pelk::client
