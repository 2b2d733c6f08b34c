#include "access/new_token.h"

#include "access/access_policy.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace pelk {
namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kRandomBytes = 32;

std::string base64url(const unsigned char* data, std::size_t size) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      out += kAlphabet[(bits >> pending) & 63];
    }
  }
  if (pending > 0) out += kAlphabet[(bits << (6 - pending)) & 63];
  return out;
}

std::string hex(const TokenDigest& digest) {
  std::string out;
  for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

bool is_plain_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || c == '"' || c == '\\';
  });
}

}  // namespace

std::expected<NewToken, std::string> make_new_token(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || !is_plain_name(name)) {
    return std::unexpected(fmt::format(
        "a token name is 1 to {} bytes without control characters, quotation marks or backslashes", kMaxNameLength));
  }
  std::array<unsigned char, kRandomBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::unexpected(std::string{"the system gave no random bytes"});
  }
  NewToken made;
  made.token = "pelk_" + base64url(random.data(), random.size());
  made.settings_entry = fmt::format(R"({{ name = "{}", sha256 = "{}", packages = ["*"] }})", name,
                                    hex(digest_token(made.token)));
  return made;
}

int run_new_token_command(std::string_view name) {
  auto made = make_new_token(name);
  if (!made) {
    std::fprintf(stderr, "Error: %s\n", made.error().c_str());
    return name.empty() || !is_plain_name(name) || name.size() > kMaxNameLength ? 2 : 1;
  }
  std::printf(
      "Token (shown only this once; give it to the client, for example as PELK_TOKEN):\n"
      "  %s\n"
      "\n"
      "Add this entry to `tokens` in the [default.auth] table of pelk-server.toml, and narrow\n"
      "\"*\" to the packages it may write:\n"
      "  %s\n",
      made->token.c_str(), made->settings_entry.c_str());
  return 0;
}

}  // namespace pelk
