#pragma once
// Removing the objects that no version names any more (version_objects.h) means reading every
// kept version's manifest: more than a push should wait for (0.1 s a push at ten versions of a
// 15,000-file tree). Retention hands the package to one background thread per process instead,
// which collects under the package's exclusive lock as soon as no push or reader holds it.
// What a process that ends first leaves is collected after the next removal of a version.

#include <string>

namespace pelk::store {

// Removes the objects of `package_directory` that no version names, soon, on the collector's
// thread. A package already waiting is not queued twice.
void collect_objects_later(std::string package_directory);

}  // namespace pelk::store
