#pragma once
// Where a pull unpacks: a directory that does not exist yet, or an existing empty one ("." too),
// written with a trailing "/" or without. The archive is unpacked with the shared extraction rules
// into a staging directory (beside a new destination, inside an existing one), its modes brought
// within the user's umask, and only then put in place, so that a failed or interrupted unpack
// leaves nothing behind.

#include "archive/extract.h"
#include "pelk_client/client_error.h"

#include <atomic>
#include <expected>
#include <functional>
#include <string>

namespace pelk::client {

// `path` without trailing slashes ("dir/" is "dir", "./" is "."; "/" stays).
std::string without_trailing_slashes(std::string path);

// A directory a pull may fill: absent, or an empty directory. local_file otherwise.
[[nodiscard]] std::expected<void, ClientError> check_destination(const std::string& directory);

// A look at the unpacked tree (at `root`, with the digests the extraction took of its files)
// before it is put in place; its error fails the unpack.
using UnpackedTreeCheck = std::function<std::expected<void, ClientError>(const std::string& root,
                                                                         const ExtractedTree& extracted)>;

// Unpacks the .tar.gz at `archive` into `directory` (checked as above). Files and directories get
// the archive's permission bits less the umask, a new top directory 0777 less the umask; an
// existing destination keeps its own mode. Fails with local_file (the extraction's reason), with
// the interruption once `stop` is set, or with the error of `check` (when given: the files are
// then hashed as they are unpacked); the staging tree is removed in every failure.
[[nodiscard]] std::expected<void, ClientError> unpack_into(const std::string& archive, const std::string& directory,
                                                           const std::atomic<bool>* stop,
                                                           const UnpackedTreeCheck& check = {});

}  // namespace pelk::client
