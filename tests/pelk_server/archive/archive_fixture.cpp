/*
 * Supplies the archive tests with their input and reads the outcome back: tar streams written
 * header by header, gzip in memory through zlib, shell commands, and a directory tree flattened
 * into a map of text. Bytes usually travel from ustar() through gzip() into a file by
 * write_bytes(), and describe_tree() turns what was unpacked into something two trees can be
 * compared by. The free functions share no state; the ArchiveTest methods look at the fixture's
 * temporary folder.
 */
#include "pelk_server/archive/archive_fixture.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pelk::test {

namespace fs = std::filesystem;

// Writes from the last digit backwards, three bits at a time, and drops high bits that do not fit.
// With width 8, the mode 0644 becomes "0000644" and a NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::string ustar(const std::vector<Member>& members, bool end_marker) {
  std::string tar;
  for (const auto& member : members) {
    std::array<char, 512> header{};
    std::memcpy(header.data(), member.name.data(), std::min<std::size_t>(member.name.size(), 100));
    put_octal(&header[100], 8, member.mode);
    put_octal(&header[108], 8, 0);
    put_octal(&header[116], 8, 0);
    // A declared size changes the header alone: the data and its padding below still follow the
    // content's real length.
    std::int64_t size = member.declared_size >= 0 ? member.declared_size : static_cast<std::int64_t>(member.content.size());
    put_octal(&header[124], 12, static_cast<std::uint64_t>(size));
    put_octal(&header[136], 12, 1700000000);
    header[156] = member.type;
    std::memcpy(&header[157], member.link.data(), std::min<std::size_t>(member.link.size(), 100));
    if (member.real_size >= 0) {
      std::memcpy(&header[257], "ustar  ", 8);  // GNU magic and version, NUL included
      put_octal(&header[483], 12, static_cast<std::uint64_t>(member.real_size));
    } else {
      // Two literals, because "\000" written in one piece would be read as a single octal escape.
      std::memcpy(&header[257], "ustar\0" "00", 8);
    }
    // The checksum counts its own field as eight spaces, so this has to come after the other
    // fields are written. Below, width 7 gives six digits and a NUL and leaves the eighth byte a
    // space.
    std::memset(&header[148], ' ', 8);
    unsigned sum = 0;
    for (char byte : header) sum += static_cast<unsigned char>(byte);
    put_octal(&header[148], 7, sum);
    tar.append(header.data(), header.size());
    tar += member.content;
    // The outer modulo turns a full 512 into 0: content of 2 bytes gets 510 of padding, content of
    // 512 or 0 bytes gets none.
    tar.append((512 - member.content.size() % 512) % 512, '\0');
  }
  if (end_marker) tar.append(1024, '\0');
  return tar;
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own.
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string out;
  std::array<char, 65536> chunk{};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  // Truncated input does not spin here: once the input is used up and nothing more can be
  // produced, inflate() returns Z_BUF_ERROR, which ends the loop. The partial output is then
  // dropped in favour of an empty string.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = chunk.size();
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string{};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the raw result of std::system(): 0 for success, otherwise a wait status rather than the
// plain exit code.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> chunk{};
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), got);
    ::pclose(pipe);
  }
  return out;
}

std::map<std::string, std::string> describe_tree(const fs::path& root, bool with_times) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(root).string();
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    // Printed in decimal, so 0644 appears as 420 and 0755 as 493 in the expected trees.
    std::string mode = std::to_string(status.st_mode & 07777);
    if (S_ISLNK(status.st_mode)) {
      tree[relative] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      tree[relative] = "dir " + mode;
    } else if (S_ISREG(status.st_mode)) {
      // The modification time is added for regular files alone; links and directories are compared
      // without theirs.
      tree[relative] = "file " + mode + " " + std::to_string(crc32(0, reinterpret_cast<const Bytef*>(read_file(it->path()).data()),
                                                                   static_cast<uInt>(status.st_size))) +
                       (with_times ? " t" + std::to_string(status.st_mtim.tv_sec) : "");
    } else {
      tree[relative] = "other " + mode;
    }
  }
  return tree;
}

void make_source_tree(const fs::path& root) {
  fs::create_directories(root / "docs" / "deep");
  write_bytes(root / "Pelk.toml", "name = \"x\"\n");
  write_bytes(root / "docs" / "guide.md", "guide");
  // The whole path is 70 + 1 + 60 + 1 + 80 = 212 bytes, more than the 100-byte name field of a tar
  // header holds.
  std::string long_dir = std::string(70, 'd');
  fs::create_directories(root / long_dir / std::string(60, 'e'));
  write_bytes(root / long_dir / std::string(60, 'e') / std::string(80, 'f'), "long name");
  write_bytes(root / "tool", "#!/bin/sh\n");
  fs::permissions(root / "tool", fs::perms(0755));
  fs::create_symlink("docs/guide.md", root / "guide_link");
  fs::create_symlink(std::string(120, 'L'), root / "docs" / "long_target");  // dangling but inside
  fs::create_hard_link(root / "docs" / "guide.md", root / "docs" / "deep" / "hard");
  {
    std::ofstream sparse(root / "sparse.bin", std::ios::binary);
    for (int island = 1; island <= 7; ++island) {  // more islands than one header holds
      // The islands start at 3, 6 and so on up to 21 MiB; extending the file to 24 MiB afterwards
      // leaves a hole at its end as well.
      sparse.seekp(island * (3 << 20));
      sparse << "island " << island;
    }
  }
  ::truncate((root / "sparse.bin").c_str(), 24 << 20);
  fs::permissions(root / "docs", fs::perms(0750));
}

std::vector<std::string> ArchiveTest::outside_entries() const {
  std::vector<std::string> names;
  // Looks at the top level alone. "victim" is left out because tests put it there themselves.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    if (entry.path() != dest() && entry.path() != archive_path() && entry.path().filename() != "victim") {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

std::uintmax_t ArchiveTest::file_bytes_in_dest() const {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest())) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace pelk::test
