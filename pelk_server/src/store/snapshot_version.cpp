#include "store/snapshot_version.h"

#include "archive/tree_walk.h"
#include "pelk_common/files.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace pelk::store {
namespace {

// Fixed-width fields, so that no two different walks can give the same byte stream.
void append_number(std::string& record, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) record += static_cast<char>((value >> shift) & 0xff);
}

void append_text(std::string& record, std::string_view text) {
  append_number(record, text.size());
  record += text;
}

}  // namespace

std::expected<std::string, std::error_code> snapshot_version(const std::string& root, const ArchiveLimits& limits,
                                                            const std::atomic<bool>* stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::string record;
  auto visit = [&](const WalkEntry& entry) -> std::error_code {
    const struct stat& status = entry.status;
    record.clear();
    append_number(record, static_cast<std::uint64_t>(entry.kind));
    append_text(record, entry.member_name);
    append_text(record, entry.link_target);
    append_number(record, static_cast<std::uint64_t>(status.st_size));
    append_number(record, static_cast<std::uint64_t>(status.st_mtim.tv_sec));
    append_number(record, static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
    // An edit in place that keeps the size and puts the modification time back (cp -p, touch -r,
    // rsync --inplace -t) still moves the change time, which no one can set.
    append_number(record, static_cast<std::uint64_t>(status.st_ctim.tv_sec));
    append_number(record, static_cast<std::uint64_t>(status.st_ctim.tv_nsec));
    append_number(record, static_cast<std::uint64_t>(status.st_dev));
    append_number(record, static_cast<std::uint64_t>(status.st_ino));
    append_number(record, static_cast<std::uint64_t>(status.st_mode));
    append_number(record, static_cast<std::uint64_t>(status.st_rdev));
    if (EVP_DigestUpdate(digest.get(), record.data(), record.size()) != 1) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
    return {};
  };
  if (auto error = walk_tree(root, walk_limits(limits), visit, stop)) return std::unexpected(error);
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value, &length) != 1) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::string hex;
  for (unsigned int i = 0; i < 16 && i < length; ++i) hex += fmt::format("{:02x}", value[i]);
  return hex;
}

}  // namespace pelk::store
