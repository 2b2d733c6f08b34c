#include "archive/tar_writer.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace pelk {
namespace {

using Block = std::array<char, kTarBlockSize>;

void put_text(char* field, std::size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

void finish_header(Block& header) {
  std::memcpy(&header[257], "ustar  ", 8);  // GNU magic and version, NUL included
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (char byte : header) sum += static_cast<unsigned char>(byte);
  put_number(&header[148], 7, sum);  // six digits and NUL; the eighth byte stays a space
}

}  // namespace

void put_number(char* field, std::size_t width, std::int64_t value) {
  std::uint64_t octal_limit = 1ull << (3 * (width - 1));
  if (value >= 0 && static_cast<std::uint64_t>(value) < octal_limit) {
    std::uint64_t rest = static_cast<std::uint64_t>(value);
    for (std::size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (rest & 7));
      rest >>= 3;
    }
    field[width - 1] = '\0';
    return;
  }
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(bits & 0xff);
    bits = value < 0 ? (bits >> 8) | (0xffull << 56) : bits >> 8;
  }
  field[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
}

std::error_code TarWriter::write_member(const MemberHeader& member) {
  if (member.name.size() >= 100) {
    if (auto error = write_long_text('L', member.name)) return error;
  }
  if (member.link_target.size() >= 100) {
    if (auto error = write_long_text('K', member.link_target)) return error;
  }
  Block header{};
  const struct stat& st = member.status;
  put_text(&header[0], 100, member.name);
  put_number(&header[100], 8, st.st_mode & 07777);
  put_number(&header[108], 8, st.st_uid);
  put_number(&header[116], 8, st.st_gid);
  put_number(&header[124], 12, member.size);
  put_number(&header[136], 12, st.st_mtim.tv_sec);
  header[156] = member.type;
  put_text(&header[157], 100, member.link_target);
  if (member.type == '3' || member.type == '4') {
    put_number(&header[329], 8, major(st.st_rdev));
    put_number(&header[337], 8, minor(st.st_rdev));
  }
  std::vector<Block> extensions;
  if (member.type == 'S') {
    const auto& map = member.sparse_map;
    std::size_t index = 0;
    for (; index < map.size() && index < 4; ++index) {
      put_number(&header[386 + index * 24], 12, map[index].offset);
      put_number(&header[386 + index * 24 + 12], 12, map[index].length);
    }
    header[482] = index < map.size() ? '1' : '\0';
    put_number(&header[483], 12, st.st_size);
    while (index < map.size()) {
      Block& extension = extensions.emplace_back();
      for (std::size_t slot = 0; slot < 21 && index < map.size(); ++slot, ++index) {
        put_number(&extension[slot * 24], 12, map[index].offset);
        put_number(&extension[slot * 24 + 12], 12, map[index].length);
      }
      extension[504] = index < map.size() ? '1' : '\0';
    }
  }
  finish_header(header);
  if (auto error = out_.append(header.data(), header.size())) return error;
  for (const auto& extension : extensions) {
    if (auto error = out_.append(extension.data(), extension.size())) return error;
  }
  return {};
}

std::error_code TarWriter::write_data(const void* data, std::size_t size) {
  written_in_member_ += size;
  return out_.append(data, size);
}

std::error_code TarWriter::end_data() {
  static const Block zeros{};
  std::size_t tail = written_in_member_ % kTarBlockSize;
  written_in_member_ = 0;
  return tail == 0 ? std::error_code{} : out_.append(zeros.data(), kTarBlockSize - tail);
}

std::error_code TarWriter::end_archive() {
  static const std::array<char, 2 * kTarBlockSize> zeros{};
  return out_.append(zeros.data(), zeros.size());
}

// A GNU long-name ('L') or long-link ('K') pseudo-member holding the text and a NUL.
std::error_code TarWriter::write_long_text(char type, const std::string& text) {
  Block header{};
  put_text(&header[0], 100, "././@LongLink");
  put_number(&header[100], 8, 0644);
  put_number(&header[108], 8, 0);
  put_number(&header[116], 8, 0);
  put_number(&header[124], 12, static_cast<std::int64_t>(text.size() + 1));
  put_number(&header[136], 12, 0);
  header[156] = type;
  finish_header(header);
  if (auto error = out_.append(header.data(), header.size())) return error;
  if (auto error = write_data(text.c_str(), text.size() + 1)) return error;
  return end_data();
}

}  // namespace pelk
