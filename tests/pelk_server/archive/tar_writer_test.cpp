#include "archive/tar_writer.h"

#include "archive/parallel_gzip.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelk {
namespace {

std::string hex(const char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

GzipSink collect_into(std::string& out) {
  return [&out](const char* data, std::size_t size) {
    out.append(data, size);
    return std::error_code{};
  };
}

// Octal while the value fits the digits before the NUL, GNU base-256 from the first value that does not.
TEST(TarWriter, NumbersAreOctalWhileTheyFitElseBase256) {
  struct Case {
    std::size_t width;
    std::int64_t value;
    std::string expected_hex;
  };
  const std::vector<Case> cases = {
      {8, 0, "3030303030303000"},                             // "0000000\0"
      {8, 0644, "3030303036343400"},                          // "0000644\0"
      {8, 07777777, "3737373737373700"},                      // the largest in seven digits
      {8, 010000000, "8000000000200000"},                     // one more: base-256
      {12, 077777777777, "373737373737373737373700"},         // 8 GiB - 1 in eleven digits
      {12, 0100000000000, "800000000000000200000000"},        // 8 GiB
      {12, std::numeric_limits<std::int64_t>::max(), "800000007fffffffffffffff"},
      {12, -1, "ffffffffffffffffffffffff"},                   // negative: two's complement
      {12, -1700000000, "ffffffffffffffff9aac0f00"},          // a time before 1970
      {12, std::numeric_limits<std::int64_t>::min(), "ffffffff8000000000000000"},
      {8, -1, "ffffffffffffffff"},
      {7, 0777777, "37373737373700"},                         // the checksum's field
  };
  for (const auto& [width, value, expected_hex] : cases) {
    std::string field(width, '?');
    put_number(field.data(), width, value);
    EXPECT_EQ(hex(field.data(), width), expected_hex) << "width " << width << ", value " << value;
  }
}

// Members as libarchive reads them back from our bytes.
struct ReadMember {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::map<std::int64_t, std::string> blocks;  // data by offset
};

class Reader {
 public:
  explicit Reader(const std::string& gz) {
    archive_read_support_filter_gzip(handle_.get());
    archive_read_support_format_tar(handle_.get());
    opened_ = archive_read_open_memory(handle_.get(), gz.data(), gz.size()) == ARCHIVE_OK;
  }

  // The next member's header; no value at the end or on an error.
  std::optional<ReadMember> next_header() {
    struct archive_entry* entry = nullptr;
    if (!opened_ || archive_read_next_header(handle_.get(), &entry) != ARCHIVE_OK) return std::nullopt;
    return ReadMember{archive_entry_pathname(entry), archive_entry_size(entry), archive_entry_mtime(entry),
                      archive_entry_uid(entry), archive_entry_gid(entry), {}};
  }

  // The next member with its data; stops at the end of the archive, which must be clean.
  std::optional<ReadMember> next_member() {
    std::optional<ReadMember> member = next_header();
    if (!member) return member;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int result;
    while ((result = archive_read_data_block(handle_.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (size != 0) member->blocks[offset].append(static_cast<const char*>(block), size);
    }
    EXPECT_EQ(result, ARCHIVE_EOF) << archive_error_string(handle_.get());
    return member;
  }

  std::vector<ReadMember> all_members() {
    std::vector<ReadMember> members;
    while (auto member = next_member()) members.push_back(std::move(*member));
    EXPECT_EQ(archive_errno(handle_.get()), 0) << archive_error_string(handle_.get());
    return members;
  }

 private:
  std::unique_ptr<struct archive, int (*)(struct archive*)> handle_{archive_read_new(), &archive_read_free};
  bool opened_ = false;
};

// Header fields past octal's reach are read back whole; only the headers are read (no data follows).
TEST(TarWriter, Base256FieldsReadBack) {
  struct Case {
    std::int64_t mtime;
    std::int64_t owner;  // uid and gid
    std::int64_t size;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {077777777777, 07777777, 077777777777},     // the largest octal values
      {0100000000000, 010000000, 0100000000000},  // the smallest base-256 values
      {-1, 0, 1},
      {-1700000000, 0, 0},
      {std::int64_t{1} << 40, 123456789, std::int64_t{1} << 50},
  };
  for (const auto& [mtime, owner, size] : cases) {
    std::string gz;
    ParallelGzipWriter gzip(collect_into(gz), 1);
    TarWriter tar(gzip);
    MemberHeader header{"f", '0', {}, size, {}, {}};
    header.status.st_mode = 0644;
    header.status.st_mtim.tv_sec = mtime;
    header.status.st_uid = static_cast<uid_t>(owner);
    header.status.st_gid = static_cast<gid_t>(owner);
    ASSERT_FALSE(tar.write_member(header));
    ASSERT_FALSE(gzip.finish());
    Reader reader(gz);
    auto member = reader.next_header();
    ASSERT_TRUE(member.has_value()) << mtime;
    EXPECT_EQ(member->mtime, mtime);
    EXPECT_EQ(member->uid, owner);
    EXPECT_EQ(member->gid, owner);
    EXPECT_EQ(member->size, size);
  }
}

// A sparse member with `count` extents of data, the first at `first_offset`, each followed by a
// hole; the map is written in the header (four slots) and in extension blocks (21 slots each).
struct SparseCase {
  std::size_t count;
  std::int64_t first_offset;
};

class SparseMembers : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseMembers, ReadBackWithTheSameMapAndData) {
  const auto [count, first_offset] = GetParam();
  std::vector<Extent> map;
  std::map<std::int64_t, std::string> expected;
  std::int64_t at = first_offset;
  std::int64_t data_size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string data = "extent " + std::to_string(i) + std::string(i * 37 % 700, static_cast<char>('a' + i % 26));
    map.push_back({at, static_cast<std::int64_t>(data.size())});
    expected[at] = data;
    data_size += static_cast<std::int64_t>(data.size());
    at += static_cast<std::int64_t>(data.size()) + 4096 * static_cast<std::int64_t>(i + 1);
  }
  const std::int64_t real_size = at;
  map.push_back({real_size, 0});  // as the packer ends a map whose file ends in a hole

  std::string gz;
  ParallelGzipWriter gzip(collect_into(gz), 1);
  TarWriter tar(gzip);
  MemberHeader header{"sparse", 'S', {}, data_size, {}, map};
  header.status.st_mode = 0644;
  header.status.st_size = real_size;
  ASSERT_FALSE(tar.write_member(header));
  for (const auto& [offset, data] : expected) ASSERT_FALSE(tar.write_data(data.data(), data.size()));
  ASSERT_FALSE(tar.end_data());
  MemberHeader after{"after", '0', {}, 5, {}, {}};
  after.status.st_mode = 0644;
  ASSERT_FALSE(tar.write_member(after));
  ASSERT_FALSE(tar.write_data("after", 5));
  ASSERT_FALSE(tar.end_data());
  ASSERT_FALSE(tar.end_archive());
  ASSERT_FALSE(gzip.finish());

  auto members = Reader(gz).all_members();
  ASSERT_EQ(members.size(), 2u);  // the extension blocks were not read as members
  EXPECT_EQ(members[0].name, "sparse");
  EXPECT_EQ(members[0].size, real_size);
  EXPECT_EQ(members[0].blocks, expected);
  EXPECT_EQ(members[1].name, "after");
  EXPECT_EQ(members[1].blocks, (std::map<std::int64_t, std::string>{{0, "after"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Archive, SparseMembers,
    ::testing::Values(SparseCase{1, 4096}, SparseCase{3, 0},  // with the end entry: fits the header
                      SparseCase{4, 0},                       // the end entry is the fifth: one extension
                      SparseCase{5, 100}, SparseCase{24, 0},  // 25 entries: header and one full extension
                      SparseCase{25, 0}, SparseCase{60, 1},   // two and three extensions
                      SparseCase{6, std::int64_t{9} << 30}),  // offsets and size past octal's 8 GiB
    [](const auto& info) {
      return std::to_string(info.param.count) + "_extents_from_" + std::to_string(info.param.first_offset);
    });

}  // namespace
}  // namespace pelk
