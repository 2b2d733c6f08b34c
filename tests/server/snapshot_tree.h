#pragma once
// Snapshot trees as values, for whole-server store tests: a tree is written to disk and packed
// into a .tar.gz by GNU tar (so hostile shapes such as dangling links are built in the test), and
// a pulled archive is read back into a tree with libarchive, so two trees compare exactly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace pelk::test {

struct TreeEntry {
  enum class Kind { file, directory, symlink };
  Kind kind = Kind::file;
  std::string data;  // a file's bytes, a link's target; empty for a directory

  bool operator==(const TreeEntry&) const = default;
};

// Relative paths ("docs/guide.md", no "./" and no trailing "/") to entries. Directories that hold
// an entry are implied; list a directory only to keep it when empty.
using Tree = std::map<std::string, TreeEntry>;

TreeEntry file_entry(std::string bytes);
TreeEntry symlink_entry(std::string target);
TreeEntry directory_entry();

// `size` bytes that look random (incompressible) and depend only on `seed`.
std::string random_bytes(std::uint64_t seed, std::size_t size);

// The tree with every implied parent directory listed, so that trees compare whether or not an
// archive holds directory members.
Tree with_parent_directories(const Tree& tree);

// True when the two trees hold the same entries once their parent directories are implied.
bool same_tree(const Tree& a, const Tree& b);

// The first few differences between two trees, for failure messages ("only in pulled: x", ...).
std::string describe_difference(const Tree& expected, const Tree& actual);

// Writes `tree` below `directory` (created if missing).
void write_tree(const std::filesystem::path& directory, const Tree& tree);

// Packs everything below `directory` into a .tar.gz with GNU tar and gzip at `gzip_level`, and
// returns its bytes. Throws std::runtime_error when tar fails.
std::string pack_with_tar(const std::filesystem::path& directory, const std::filesystem::path& archive,
                          int gzip_level = 6);

// Reads a .tar.gz into a tree ("./" prefixes and the top entry dropped; a hard link is a file with
// the content of the earlier file it names); the error says why it could not be read.
std::expected<Tree, std::string> read_tar_gz(std::string_view bytes);

}  // namespace pelk::test
