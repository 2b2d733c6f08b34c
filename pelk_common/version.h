#pragma once
// The version of pelk-server and pelk, set once in the build (project() of the top-level
// CMakeLists.txt), as "MAJOR.MINOR.PATCH".

#include <string_view>

namespace pelk {

std::string_view version();

}  // namespace pelk
