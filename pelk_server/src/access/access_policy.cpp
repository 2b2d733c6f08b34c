#include "access/access_policy.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fnmatch.h>

#include <stdexcept>

namespace pelk {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

TokenDigest parse_digest(std::string_view hex) {
  TokenDigest digest{};
  if (hex.size() != digest.size() * 2) throw std::invalid_argument("a token digest needs 64 hexadecimal digits");
  for (std::size_t i = 0; i < digest.size(); ++i) {
    int high = hex_value(hex[2 * i]);
    int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("a token digest needs 64 hexadecimal digits");
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

}  // namespace

TokenDigest digest_token(std::string_view token) {
  TokenDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

AccessPolicy::AccessPolicy(const web::AuthSettings& settings) : read_protected_(settings.read) {
  for (const web::TokenSetting& token : settings.tokens) {
    tokens_.push_back(AccessToken{token.name, parse_digest(token.sha256), token.packages});
  }
}

const AccessToken* AccessPolicy::find(std::string_view presented) const {
  if (presented.empty()) return nullptr;
  TokenDigest digest = digest_token(presented);
  const AccessToken* match = nullptr;
  // Every digest is compared in full, so the time taken does not tell which token came close.
  for (const AccessToken& token : tokens_) {
    if (CRYPTO_memcmp(digest.data(), token.digest.data(), digest.size()) == 0) match = &token;
  }
  return match;
}

bool AccessPolicy::may_write(const AccessToken& token, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;  // fnmatch would see a shorter name
  std::string text{name};
  for (const std::string& glob : token.packages) {
    if (::fnmatch(glob.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace pelk
