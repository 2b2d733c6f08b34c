#pragma once
// Where a pull unpacks: a directory that does not exist yet, or an existing empty one ("." too),
// written with a trailing "/" or without. The archive is unpacked with the shared extraction rules
// into a staging directory (beside a new destination, inside an existing one), its modes brought
// within the user's umask, and only then put in place, so that a failed or interrupted unpack
// leaves nothing behind.

#include "pelk_client/client_error.h"

#include <atomic>
#include <expected>
#include <string>

namespace pelk::client {

// `path` without trailing slashes ("dir/" is "dir", "./" is "."; "/" stays).
std::string without_trailing_slashes(std::string path);

// A directory a pull may fill: absent, or an empty directory. local_file otherwise.
[[nodiscard]] std::expected<void, ClientError> check_destination(const std::string& directory);

// Unpacks the .tar.gz at `archive` into `directory` (checked as above). Files and directories get
// the archive's permission bits less the umask, a new top directory 0777 less the umask; an
// existing destination keeps its own mode. Fails with local_file (the extraction's reason), or
// with the interruption once `stop` is set; the staging tree is removed in every failure.
[[nodiscard]] std::expected<void, ClientError> unpack_into(const std::string& archive, const std::string& directory,
                                                           const std::atomic<bool>* stop);

}  // namespace pelk::client
