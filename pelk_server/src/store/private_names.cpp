#include "store/private_names.h"

#include <fmt/format.h>

#include <random>

namespace pelk::store {

std::string random_name(std::string_view prefix) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{}{:016x}", prefix, generator());
}

}  // namespace pelk::store
