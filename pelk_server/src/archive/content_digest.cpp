/*
 * Computes SHA-256 through OpenSSL's EVP interface for piecewise streams, texts and open files.
 * Each Sha256 owns one context: the constructor starts it, the update calls feed it, finish ends
 * the stream, and restart readies the same context for another.
 */
#include "archive/content_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

namespace pelk {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Also runs with a null context when the constructor throws; EVP_MD_CTX_free ignores null.
  ~State() { EVP_MD_CTX_free(context); }
};

std::string digest_hex(const ContentDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High four bits first: byte 0x3f becomes "3f".
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return text;
}

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) throw std::bad_alloc();
  restart();
}

// Defaulted here because unique_ptr can delete State only where it is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::restart() { EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->context, data, size); }

void Sha256::update_zeros(std::uint64_t count) {
  static const std::vector<char> zeros(1 << 16, 0);
  while (count > 0) {
    // A count of 100000 is fed as 65536, then 34464 zeros.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    update(zeros.data(), piece);
    count -= piece;
  }
}

ContentDigest Sha256::finish() {
  ContentDigest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

ContentDigest digest_of(std::string_view text) {
  Sha256 hash;
  hash.update(text.data(), text.size());
  return hash.finish();
}

std::expected<ContentDigest, std::error_code> digest_file(int fd) {
  Sha256 hash;
  std::vector<char> buffer(1 << 17);
  off_t offset = 0;
  for (;;) {
    // pread ignores and keeps the descriptor's own position, so hashing starts at byte 0 wherever
    // the caller had read to.
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  return hash.finish();
}

}  // namespace pelk
