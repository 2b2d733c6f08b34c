#pragma once
// `pelk-server new-token NAME`: makes a fresh random token for a client and the `auth.tokens`
// entry that admits it. The token is printed once and kept nowhere; the entry holds only its
// SHA-256 digest.

#include <expected>
#include <string>
#include <string_view>

namespace pelk {

struct NewToken {
  std::string token;           // "pelk_" and 43 characters of URL-safe base64 (256 random bits)
  std::string settings_entry;  // { name = "NAME", sha256 = "...", packages = ["*"] }
};

// Fails with a reason when `name` is empty, longer than 64 bytes or holds control characters or
// quotation marks, or when the system has no randomness to give.
[[nodiscard]] std::expected<NewToken, std::string> make_new_token(std::string_view name);

// The command: prints the token and the entry on standard output, or the reason on standard
// error. Returns the process exit status (0, or 2 for a bad name, 1 when no token could be made).
int run_new_token_command(std::string_view name);

}  // namespace pelk
