#pragma once
// The committed tree of a git work tree as a push archive: `git archive --format=tar` of HEAD's
// tree at the directory (not the work tree's files, so uncommitted changes stay out), run as a
// child process with an argument vector (no shell), its tar stream gzip-compressed on all cores.

#include "archive/pack.h"
#include "pelk_client/client_error.h"

#include <atomic>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace pelk::client {

// Runs `git -C directory ARGS...` and returns its standard output; a failure to start git, or an
// exit status other than 0, is an error whose message has git's own words when it gave any.
[[nodiscard]] std::expected<std::string, std::string> run_git(const std::string& directory,
                                                              const std::vector<std::string>& arguments);

// Checks that `directory` lies in a git work tree whose HEAD commit has a Pelk.toml at this
// directory's level. local_file otherwise, with the reason.
[[nodiscard]] std::expected<void, ClientError> check_git_tree(const std::string& directory);

// Streams HEAD's tree at `directory` through `sink` as .tar.gz. Fails with git's failure (ECHILD
// when it exited with an error), a pipe error, the sink's error, or operation_canceled once `stop`
// is set (git is then ended).
[[nodiscard]] std::error_code pack_git_tree(const std::string& directory, const PackSink& sink,
                                            const std::atomic<bool>* stop);

}  // namespace pelk::client
