#pragma once
// Recovery of a package directory after a push died part way (a crash, a kill, a power loss).
// Whatever the moment, the previous snapshot or the new one is `repo`, except in the two-step swap
// of file systems without an atomic exchange, where the old tree may be parked under a private
// name with no `repo`: it is put back, never deleted. Every other leftover is removed.

#include <string>

namespace pelk::store {

// Sweeps the package directory; the caller holds the package's exclusive lock. In order:
// - no `repo` and a parked tree: the parked tree becomes `repo` again (the newest when several);
// - staging trees and remaining parked trees are removed;
// - temporary upload files no push is writing (their writer holds a flock on them) are removed,
//   and cached archives a crash left half-named, or named privately with no pull writing them;
// - retired trees that are free (retired_tree_is_free) are removed, the others handed to the
//   background remover;
// - lock files of trees that are gone and that no one holds are removed (sweep_tree_locks).
// Failures are left for the next sweep.
void sweep_package_directory(const std::string& package_directory);

// Sweeps every package of the data directory whose lock is free at once (a package locked by a
// running push of another process is that process's business). Called at start-up.
void sweep_all_packages();

}  // namespace pelk::store
