#include "pelk_common/version.h"

namespace pelk {

std::string_view version() { return PELK_VERSION; }

}  // namespace pelk
