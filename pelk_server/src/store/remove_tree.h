#pragma once
// Removal of a directory tree that the store made or abandoned.

#include <string>

namespace pelk::store {

// Removes the tree at `path` without following links. Directories whose permission bits forbid
// listing or writing (an archive may set them so) are opened up first. Best effort: whatever
// cannot be removed stays, and the next sweep of the package directory tries again.
void remove_tree(const std::string& path);

}  // namespace pelk::store
