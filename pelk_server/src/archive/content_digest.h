#pragma once
// SHA-256 of file contents, as the store records them in a version's manifest. One Sha256 object
// hashes a stream fed in pieces and can be started again for the next file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk {

using ContentDigest = std::array<unsigned char, 32>;

// 64 lowercase hexadecimal digits.
std::string digest_hex(const ContentDigest& digest);

class Sha256 {
 public:
  Sha256();  // started
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void restart();
  void update(const void* data, std::size_t size);
  void update_zeros(std::uint64_t count);  // a hole of a sparse file reads as zeros
  ContentDigest finish();                  // then restart() before the next stream

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `text`.
ContentDigest digest_of(std::string_view text);

// The digest of the file open at `fd`, read from its start; the error is the system's.
[[nodiscard]] std::expected<ContentDigest, std::error_code> digest_file(int fd);

}  // namespace pelk
