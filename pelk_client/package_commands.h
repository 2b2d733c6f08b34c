#pragma once
// The small commands: create a package, show one package, list and search the packages. Each
// prints its result on standard output (text for a person, or the JSON document with `json`).

#include "pelk_client/client_error.h"
#include "pelk_client/http_client.h"

#include <expected>
#include <optional>
#include <string>

namespace pelk::client {

// POST /api/pkg {"name": NAME}. The server refuses with status 200 and a sentence (the name is
// taken, invalid, ...): refused, with that sentence.
[[nodiscard]] std::expected<void, ClientError> run_create(const HttpClient& client, const std::string& name,
                                                          bool json);

// GET /api/pkg/NAME: [PackageMeta, PelkConfig] as a summary, or the raw document with `json`.
// 404 (no such package, or one without a snapshot or build metadata): not_found.
[[nodiscard]] std::expected<void, ClientError> run_info(const HttpClient& client, const std::string& name,
                                                        bool json);

// GET /api/pkg?q=QUERY: one line per package, or the raw document with `json`.
[[nodiscard]] std::expected<void, ClientError> run_list(const HttpClient& client,
                                                        const std::optional<std::string>& query, bool json);

}  // namespace pelk::client
