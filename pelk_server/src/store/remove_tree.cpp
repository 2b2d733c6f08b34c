#include "store/remove_tree.h"

#include <cstdint>
#include <filesystem>

namespace pelk::store {

void remove_tree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::remove_all(path, error) != static_cast<std::uintmax_t>(-1) && !error) return;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
  fs::remove_all(path, error);
}

}  // namespace pelk::store
