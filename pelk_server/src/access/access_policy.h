#pragma once
// Who may write which packages, and whether reading needs a token. Tokens are known only by the
// SHA-256 digest of their text; a presented token is digested and compared with every configured
// digest in constant time. A token may write the packages whose names match one of its globs
// (fnmatch rules: `*`, `?`, `[...]`). With no tokens configured the policy is off and allows all.

#include "web/settings.h"

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

using TokenDigest = std::array<unsigned char, 32>;

// The SHA-256 digest of a token's text.
TokenDigest digest_token(std::string_view token);

struct AccessToken {
  std::string name;  // shown in logs instead of the token
  TokenDigest digest{};
  std::vector<std::string> packages;  // globs of the package names it may write
};

class AccessPolicy {
 public:
  AccessPolicy() = default;  // off
  // The settings hold digests as checked hexadecimal text; a bad one throws std::invalid_argument
  // (the settings reader refuses them first).
  explicit AccessPolicy(const web::AuthSettings& settings);

  bool enabled() const { return !tokens_.empty(); }
  bool read_protected() const { return enabled() && read_protected_; }

  // The configured token whose digest matches `presented`, or null. Takes the same time whichever
  // token matches, or none.
  const AccessToken* find(std::string_view presented) const;

  // True when `token` may create and push the package `name`.
  static bool may_write(const AccessToken& token, std::string_view name);

 private:
  std::vector<AccessToken> tokens_;
  bool read_protected_ = false;
};

}  // namespace pelk
