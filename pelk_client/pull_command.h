#pragma once
// `pelk pull`: GET /api/pkg/NAME/pull, the archive kept in a partial file beside the destination
// as it arrives, then unpacked with the server's own safe extraction (nothing outside the
// destination, bounded size and member count) or, with an output file, kept as it is. An
// interrupted download resumes from where it stopped: the partial file's bytes are asked again
// with Range, guarded by If-Range with the snapshot's ETag, so a changed snapshot starts over.

#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace pelk::client {

struct PullOptions {
  std::string name;
  // A stored version to pull instead of the current snapshot: its id or a prefix only it has.
  std::optional<std::string> version;
  std::optional<std::string> directory;  // default: ./NAME
  std::optional<std::string> output;     // keep the .tar.gz here instead of unpacking ("-": stdout)
  bool force = false;                    // --output may replace an existing file
  bool show_progress = false;
  bool json = false;
  bool quiet = false;                    // no note that a download resumes
  bool check = true;                     // check the unpacked tree against its version's manifest
  std::uint64_t max_rate = 0;            // bytes a second, 0 for no limit
  // The largest archive taken (what the server takes in a push by default): a larger one,
  // announced or arriving, ends the download and nothing of it is kept.
  std::uint64_t max_size = 256 << 20;
};

// The partial download of `destination`: DESTINATION.part, its ETag in DESTINATION.part.etag.
std::string partial_path(const std::string& destination);
std::string partial_etag_path(const std::string& destination);

// Pulls. A destination directory must not exist or be empty ("DIR/" is DIR, "." is allowed), an
// output file must not exist without `force` (local_file otherwise, before any download); DIR and
// an output together are usage. "-" as the output streams the archive to standard output (usage
// when it is a terminal). An archive downloaded whole but not unpacked is unpacked again by the
// next pull unless the snapshot changed (If-None-Match). Ctrl-C or SIGTERM ends the download
// (its partial file kept) or the unpack (its staging tree removed). The server's JSON error document for a package that does not load is not_found.
// A download that breaks off is network, its partial file kept for the next pull. An archive
// larger than max_size is failure, and its partial file is removed.
// An unpacked tree is checked against the manifest of its version before it is put in place: the
// version pulled, or for the current snapshot the version the server listed as current both
// before and after the download (a push in between leaves it unchecked, and says so). A file
// that differs or is missing, or one more than the manifest has, is refused: the staging tree
// and the partial file are removed and the message names the files. A manifest that cannot be
// used (past the 16 MiB cap, not hashing to the id, not a manifest) fails the pull with the archive kept;
// without `check` no manifest is asked for. A version named by its id is checked or not unpacked.
[[nodiscard]] std::expected<void, ClientError> run_pull(const HttpClient& client, const PullOptions& options);

}  // namespace pelk::client
