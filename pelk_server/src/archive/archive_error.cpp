#include "archive/archive_error.h"

#include <string>

namespace pelk {
namespace {

class ArchiveCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "archive"; }
  std::string message(int value) const override {
    switch (static_cast<ArchiveErrc>(value)) {
      case ArchiveErrc::damaged_gzip: return "damaged gzip stream";
      case ArchiveErrc::damaged_tar: return "damaged tar stream";
      case ArchiveErrc::unsafe_member: return "member leads outside the destination";
      case ArchiveErrc::too_many_members: return "archive has more members than allowed";
      case ArchiveErrc::path_too_long: return "member path or link target is longer than allowed";
      case ArchiveErrc::too_large: return "archive unpacks to more bytes than allowed";
      case ArchiveErrc::over_ratio: return "archive unpacks to more data than its size allows";
      case ArchiveErrc::unsupported_member: return "file type cannot be archived";
      case ArchiveErrc::hard_link_target: return "hard link names no file unpacked before it";
    }
    return "archive error";
  }
};

}  // namespace

const std::error_category& archive_category() {
  static const ArchiveCategory category;
  return category;
}

std::error_code make_error_code(ArchiveErrc errc) { return {static_cast<int>(errc), archive_category()}; }

}  // namespace pelk
