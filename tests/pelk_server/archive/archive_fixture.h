#pragma once
// Shared by the archive tests: tar archives built by hand (so that hostile members can be written
// exactly), gzip in both directions, a tree as comparable text, and a fixture with a destination
// directory and an archive path in a temporary folder.

#include "archive/extract.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelk::test {

struct Member {
  std::string name{};
  char type = '0';  // '0' file, '1' hard link, '2' symlink, '3' char device, '5' directory, '6' FIFO
  std::string content{};
  std::string link{};
  unsigned mode = 0644;
  std::int64_t declared_size = -1;  // header size when it must differ from the content
  std::int64_t real_size = -1;      // when set: a GNU header whose real-size field says this
};

// The CRC-32 of "hi" as describe_tree() shows it.
inline const std::string kCrcHi = std::to_string(crc32(0, reinterpret_cast<const Bytef*>("hi"), 2));

// Zero-padded octal digits filling the field but its last byte, which is NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value);

// A ustar stream of `members` (GNU headers for members with a real size), with the two zero blocks that end it unless `end_marker` is false.
std::string ustar(const std::vector<Member>& members, bool end_marker = true);

std::string gzip(const std::string& data);
// The first gzip member inflated; empty when it does not end cleanly.
std::string gunzip(const std::string& data);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
int run(const std::string& command);
std::string run_output(const std::string& command);

// A tree as comparable text: one line per entry with its kind, permission bits and content.
std::map<std::string, std::string> describe_tree(const std::filesystem::path& root, bool with_times = false);

// Files, a long path, an executable, links (one dangling but inside, with a 120-byte target), a
// hard link, a file of 24 MiB with seven islands of data among holes, and a 0750 directory.
void make_source_tree(const std::filesystem::path& root);

class ArchiveTest : public ::testing::Test {
 protected:
  std::filesystem::path dest() const { return tmp_.path() / "snap"; }
  std::filesystem::path archive_path() const { return tmp_.path() / "upload.tar.gz"; }

  void SetUp() override { std::filesystem::create_directory(dest()); }

  std::expected<ExtractedTree, std::error_code> extract_bytes(const std::string& gz, const ArchiveLimits& limits = {}) {
    write_bytes(archive_path(), gz);
    return extract_tarball(archive_path().string(), dest().string(), limits);
  }

  // Everything in the temporary folder that is neither the destination nor the archive.
  std::vector<std::string> outside_entries() const;

  // The sizes of the regular files below the destination, added up.
  std::uintmax_t file_bytes_in_dest() const;

  // Removes what an earlier extraction left, for the next one.
  void empty_dest() const {
    std::filesystem::remove_all(dest());
    std::filesystem::create_directory(dest());
  }

  TempDir tmp_;
};

}  // namespace pelk::test
