#pragma once
// The commands on a package's stored versions: list them (GET /api/pkg/NAME/versions), make one
// current again (POST .../versions/ID/restore, with the token a push would send), and compare two
// by their manifests. A version is named by its id or by a prefix of it that only one of the
// package's versions has.

#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelk::client {

struct VersionRecord {
  std::string id;
  std::string pushed;       // RFC 3339 UTC, as the server wrote it
  std::string pusher;       // empty when the server names no pusher
  std::uint64_t size = 0;   // bytes of file data
  std::uint64_t entries = 0;
  bool current = false;
};

// The versions of `name`, newest first. 404: not_found (no such package); a list that is not one:
// refused.
[[nodiscard]] std::expected<std::vector<VersionRecord>, ClientError> fetch_versions(const HttpClient& client,
                                                                                    const std::string& name);

// True for text that can name a version: 4 to 64 lowercase hexadecimal digits.
bool names_a_version(std::string_view text);

// The full id `text` names among the versions of `name`: a whole id is taken as it is; a prefix of
// 4 to 63 hexadecimal digits must name exactly one listed version (not_found for none, usage for
// several). Anything else is usage.
[[nodiscard]] std::expected<std::string, ClientError> resolve_version_id(const HttpClient& client,
                                                                         const std::string& name,
                                                                         const std::string& text);

// The id of the current version of `name`, or nothing when the server lists none (history off,
// or a server without versions).
std::optional<std::string> current_version_id(const HttpClient& client, const std::string& name);

// `pelk versions NAME`: one line per version ("*" before the current one, then the id, time,
// pusher, size and entry count), or the list as JSON.
[[nodiscard]] std::expected<void, ClientError> run_versions(const HttpClient& client, const std::string& name,
                                                            bool json);

// `pelk restore NAME ID`: 401 and 403 as for a push (refused), 404 not_found, 503 busy (refused).
[[nodiscard]] std::expected<void, ClientError> run_restore(const HttpClient& client, const std::string& name,
                                                           const std::string& id, bool json);

// `pelk diff NAME ID1 ID2`: the entries ID2 adds ("+"), removes ("-") and changes ("~": kind,
// size, mode or content) against ID1, one a line in path order with their sizes ("(3 -> 4
// bytes)"); nothing for two versions alike. With `json`: {"from","to","added","removed","changed"}.
[[nodiscard]] std::expected<void, ClientError> run_diff(const HttpClient& client, const std::string& name,
                                                        const std::string& from, const std::string& to, bool json);

}  // namespace pelk::client
