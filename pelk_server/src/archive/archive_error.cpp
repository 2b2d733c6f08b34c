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
      case ArchiveErrc::limit_exceeded: return "archive exceeds a limit";
      case ArchiveErrc::unsupported_member: return "file type cannot be archived";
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
