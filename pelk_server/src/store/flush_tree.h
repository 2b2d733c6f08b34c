#pragma once
// Flushing a staged snapshot tree to stable storage before it is swapped in. Durability does not
// rest on syncfs where it may flush nothing: a network or FUSE file system may answer it at once
// and write the data seconds later (one measured so did), while an fsync of each file and
// directory reaches its servers before it returns. On the local file systems whose syncfs writes
// back every dirty file and commits the journal (ext4, XFS, Btrfs, F2FS; tmpfs has nothing to
// write), one syncfs stays: on a 15,000-file tree it took 0.73 s of a push against 0.91 s for the
// fsyncs, 64 at once.

#include <string>
#include <system_error>
#include <vector>

namespace pelk::store {

// Flushes the tree at `tree`, and the files and directories `also` names (on its file system,
// written for the same change): one syncfs on a local file system listed above, else fsync_tree
// and an fsync of each of `also`. Fails with the system's error.
[[nodiscard]] std::error_code flush_tree(const std::string& tree, const std::vector<std::string>& also = {});

// Fsyncs every regular file and directory below `tree` (and `tree` itself), not following links.
// An entry that cannot be opened to be flushed (its mode forbids reading) is flushed with the
// rest of its file system by one syncfs instead. Fails with the first error of an fsync, an
// opening other than EACCES or a listing; later entries are not flushed then.
[[nodiscard]] std::error_code fsync_tree(const std::string& tree);

// Fsyncs the directory at `directory` (its entries). Fails with the system's error.
[[nodiscard]] std::error_code flush_directory(const std::string& directory);

// Fsyncs each of `directories` (files will do too), many at once: a few entries, where one
// syncfs would wait for every other writer of the file system too. Fails with the first error.
[[nodiscard]] std::error_code flush_directories(const std::vector<std::string>& directories);

}  // namespace pelk::store
