#pragma once
// The lowercase hexadecimal SHA-256 of a token, as `auth.tokens` entries hold it
// (`printf %s TOKEN | sha256sum`).

#include <fmt/format.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace pelk::test {

inline std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace pelk::test
