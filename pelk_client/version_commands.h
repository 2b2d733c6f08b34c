#pragma once
// The commands of stored versions: list a package's versions, restore one, and compare two by
// their manifests. Each prints on standard output (text for a person, or JSON with `json`).

#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"

#include <expected>
#include <string>
#include <string_view>

namespace pelk::client {

// 64 lowercase hexadecimal digits, the form of every version id; usage otherwise.
[[nodiscard]] std::expected<void, ClientError> check_version_id(std::string_view id);

// GET /api/pkg/NAME/versions: one line per version, newest first ("*" marks the current one).
// 404: not_found.
[[nodiscard]] std::expected<void, ClientError> run_versions(const HttpClient& client, const std::string& name,
                                                            bool json);

// POST /api/pkg/NAME/versions/ID/restore. 404 (no such package or version): not_found; the
// push's token rules apply (401, 403).
[[nodiscard]] std::expected<void, ClientError> run_restore(const HttpClient& client, const std::string& name,
                                                           const std::string& id, bool json);

// The entries added, removed and changed from version `from` to version `to`, with their sizes,
// from the two manifests. 404 for either: not_found.
[[nodiscard]] std::expected<void, ClientError> run_diff(const HttpClient& client, const std::string& name,
                                                        const std::string& from, const std::string& to, bool json);

// Checks the tree a pull of version `id` unpacked into `directory` against the version's manifest,
// whose own SHA-256 must be the id: every file with its size and content, every directory (links
// arrive as what they lead to, which their own entries check). refused, naming the first entry
// that differs, when the tree is not the version's.
[[nodiscard]] std::expected<void, ClientError> verify_pulled_version(const HttpClient& client, const std::string& name,
                                                                     const std::string& id,
                                                                     const std::string& directory);

}  // namespace pelk::client
