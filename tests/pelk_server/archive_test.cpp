#include "archive.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// ---------------------------------------------------------------------------------------------
// Building archives by hand, so that hostile members can be written exactly.

struct Member {
  std::string name{};
  char type = '0';  // '0' file, '1' hard link, '2' symlink, '3' char device, '5' directory, '6' FIFO
  std::string content{};
  std::string link{};
  unsigned mode = 0644;
  std::int64_t declared_size = -1;  // header size when it must differ from the content
};

// Zero-padded octal digits filling the field but its last byte, which is NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::string ustar(const std::vector<Member>& members, bool end_marker = true) {
  std::string tar;
  for (const auto& member : members) {
    std::array<char, 512> header{};
    std::memcpy(header.data(), member.name.data(), std::min<std::size_t>(member.name.size(), 100));
    put_octal(&header[100], 8, member.mode);
    put_octal(&header[108], 8, 0);
    put_octal(&header[116], 8, 0);
    std::int64_t size = member.declared_size >= 0 ? member.declared_size : static_cast<std::int64_t>(member.content.size());
    put_octal(&header[124], 12, static_cast<std::uint64_t>(size));
    put_octal(&header[136], 12, 1700000000);
    header[156] = member.type;
    std::memcpy(&header[157], member.link.data(), std::min<std::size_t>(member.link.size(), 100));
    std::memcpy(&header[257], "ustar\0" "00", 8);
    std::memset(&header[148], ' ', 8);
    unsigned sum = 0;
    for (char byte : header) sum += static_cast<unsigned char>(byte);
    put_octal(&header[148], 7, sum);
    tar.append(header.data(), header.size());
    tar += member.content;
    tar.append((512 - member.content.size() % 512) % 512, '\0');
  }
  if (end_marker) tar.append(1024, '\0');
  return tar;
}

std::string gzip(const std::string& data) {
  z_stream stream{};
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

// A tree as comparable text: one line per entry with its kind, permission bits and content.
std::map<std::string, std::string> describe_tree(const fs::path& root, bool with_times = false) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(root).string();
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    std::string mode = std::to_string(status.st_mode & 07777);
    if (S_ISLNK(status.st_mode)) {
      tree[relative] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      tree[relative] = "dir " + mode;
    } else if (S_ISREG(status.st_mode)) {
      tree[relative] = "file " + mode + " " + std::to_string(crc32(0, reinterpret_cast<const Bytef*>(read_file(it->path()).data()),
                                                                   static_cast<uInt>(status.st_size))) +
                       (with_times ? " t" + std::to_string(status.st_mtim.tv_sec) : "");
    } else {
      tree[relative] = "other " + mode;
    }
  }
  return tree;
}

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path dest() const { return tmp_.path() / "snap"; }
  fs::path archive_path() const { return tmp_.path() / "upload.tar.gz"; }

  void SetUp() override { fs::create_directory(dest()); }

  std::expected<void, std::error_code> extract_bytes(const std::string& gz, const ArchiveLimits& limits = {}) {
    write_bytes(archive_path(), gz);
    return extract_tarball(archive_path().string(), dest().string(), limits);
  }

  // Everything in the temporary folder that is neither the destination nor the archive.
  std::vector<std::string> outside_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      if (entry.path() != dest() && entry.path() != archive_path() && entry.path().filename() != "victim") {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  TempDir tmp_;
};

// ---------------------------------------------------------------------------------------------
// Member rules.

struct MemberCase {
  std::string label;
  std::vector<Member> members;
  std::error_code expected_error;                 // empty: the extraction succeeds
  std::map<std::string, std::string> expected;    // the whole resulting tree (on success)
};

class MemberRules : public ArchiveTest, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(MemberRules, ExtractsOnlyInsideTheDestination) {
  const MemberCase& param = GetParam();
  write_bytes(tmp_.path() / "victim", "original");
  auto result = extract_bytes(gzip(ustar(param.members)));
  if (param.expected_error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), param.expected_error) << result.error().message();
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(describe_tree(dest()), param.expected);
  }
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "original");
  EXPECT_EQ(fs::hard_link_count(tmp_.path() / "victim"), 1u);
  EXPECT_TRUE(outside_entries().empty());
}

const std::string kCrcHi = std::to_string(crc32(0, reinterpret_cast<const Bytef*>("hi"), 2));

INSTANTIATE_TEST_SUITE_P(
    Archive, MemberRules,
    ::testing::Values(
        MemberCase{"dot_slash_and_nested",
                   {{"./Pelk.toml", '0', "hi"}, {"./docs/./guide.md", '0', "hi"}},
                   {},
                   {{"Pelk.toml", "file 420 " + kCrcHi}, {"docs", "dir 493"}, {"docs/guide.md", "file 420 " + kCrcHi}}},
        MemberCase{"dot_dot_members_skipped",
                   {{"../escape", '0', "hi"}, {"a/../../b", '0', "hi"}, {"a/../c", '0', "hi"}, {"ok", '0', "hi"}},
                   {},
                   {{"ok", "file 420 " + kCrcHi}}},
        MemberCase{"absolute_made_relative_empty_skipped",
                   {{"/etc/x", '0', "hi"}, {"/./", '5'}, {"./", '5'}, {".//.", '2', "", "x"}},
                   {},
                   {{"etc", "dir 493"}, {"etc/x", "file 420 " + kCrcHi}}},
        MemberCase{"symlinks_inside_kept_outside_skipped",
                   {{"docs/a", '0', "hi"},
                    {"root", '2', "", "/"},
                    {"up", '2', "", "../victim"},
                    {"docs/up", '2', "", "../../x"},
                    {"docs_link", '2', "", "docs"},
                    {"docs/sibling", '2', "", "../docs_link/a"}},
                   {},
                   {{"docs", "dir 493"},
                    {"docs/a", "file 420 " + kCrcHi},
                    {"docs_link", "link -> docs"},
                    {"docs/sibling", "link -> ../docs_link/a"}}},
        // A link that looks inside when made can lead outside once a later link exists: removed.
        MemberCase{"link_made_to_escape_later",
                   {{"b", '2', "", "a/.."}, {"a", '2', "", "."}},
                   {},
                   {{"a", "link -> ."}}},
        MemberCase{"write_through_link_that_escapes_fails",
                   {{"a", '2', "", "."}, {"b", '2', "", "a/.."}, {"b/victim", '0', "owned"}},
                   make_error_code(ArchiveErrc::unsafe_member),
                   {}},
        MemberCase{"write_through_inside_link_lands_inside",
                   {{"real/keep", '0', "hi"}, {"alias", '2', "", "real"}, {"alias/new", '0', "hi"}},
                   {},
                   {{"real", "dir 493"},
                    {"real/keep", "file 420 " + kCrcHi},
                    {"real/new", "file 420 " + kCrcHi},
                    {"alias", "link -> real"}}},
        MemberCase{"hardlink_outside_fails", {{"h", '1', "", "../victim"}}, make_error_code(ArchiveErrc::unsafe_member), {}},
        MemberCase{"hardlink_absolute_to_missing_fails",
                   {{"h", '1', "", "/etc/passwd"}},
                   make_error_code(ArchiveErrc::unsafe_member),
                   {}},
        MemberCase{"hardlink_through_escaping_link_fails",
                   {{"a", '2', "", "."}, {"b", '2', "", "a/.."}, {"h", '1', "", "b/victim"}},
                   make_error_code(ArchiveErrc::unsafe_member),
                   {}},
        MemberCase{"hardlink_inside_kept",
                   {{"f", '0', "hi"}, {"h", '1', "", "./f"}},
                   {},
                   {{"f", "file 420 " + kCrcHi}, {"h", "file 420 " + kCrcHi}}},
        MemberCase{"devices_and_fifos_skipped",
                   {{"null", '3', "", "", 0666}, {"pipe", '6'}, {"f", '0', "hi"}},
                   {},
                   {{"f", "file 420 " + kCrcHi}}},
        MemberCase{"special_bits_dropped",
                   {{"suid", '0', "hi", "", 04755}, {"sticky", '5', "", "", 01777}},
                   {},
                   {{"suid", "file 493 " + kCrcHi}, {"sticky", "dir 511"}}},
        // Directories come last, deepest first: a read-only directory still receives its files.
        MemberCase{"directories_applied_last",
                   {{"ro", '5', "", "", 0555}, {"ro/sub", '5', "", "", 0500}, {"ro/sub/f", '0', "hi"}},
                   {},
                   {{"ro", "dir 365"}, {"ro/sub", "dir 320"}, {"ro/sub/f", "file 420 " + kCrcHi}}}),
    [](const auto& info) { return info.param.label; });

TEST_F(ArchiveTest, AppliesFileTimesAndKeepsUnrelatedFiles) {
  write_bytes(dest() / "old", "stays");
  ASSERT_TRUE(extract_bytes(gzip(ustar({{"f", '0', "new"}, {"old2", '0', "x"}}))).has_value());
  struct stat status {};
  ASSERT_EQ(::stat((dest() / "f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(read_file(dest() / "old"), "stays");
}

// A file member replaces what is at its path instead of writing into it: an existing link is
// removed (its target stays as it was), a hard-linked file is unlinked first (the other name keeps
// the old content), an empty directory gives way; a directory with content fails the extraction.
TEST_F(ArchiveTest, FileMembersReplaceWhatIsThere) {
  write_bytes(tmp_.path() / "victim", "original");
  fs::create_symlink("../victim", dest() / "link");
  fs::create_hard_link(tmp_.path() / "victim", dest() / "hard");
  fs::create_directory(dest() / "empty_dir");
  ASSERT_TRUE(extract_bytes(gzip(ustar({{"link", '0', "hi"}, {"hard", '0', "hi"}, {"empty_dir", '0', "hi"}}))));
  EXPECT_EQ(describe_tree(dest()), (std::map<std::string, std::string>{{"link", "file 420 " + kCrcHi},
                                                                        {"hard", "file 420 " + kCrcHi},
                                                                        {"empty_dir", "file 420 " + kCrcHi}}));
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "original");
  EXPECT_EQ(fs::hard_link_count(tmp_.path() / "victim"), 1u);

  fs::create_directory(dest() / "full_dir");
  write_bytes(dest() / "full_dir" / "keep", "x");
  EXPECT_FALSE(extract_bytes(gzip(ustar({{"full_dir", '0', "hi"}}))).has_value());
  EXPECT_EQ(read_file(dest() / "full_dir" / "keep"), "x");
}

// Many megabytes pass through the inflating thread's few buffers in order, in several files.
TEST_F(ArchiveTest, LargeMembersArriveWhole) {
  std::vector<Member> members;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 3; ++i) {
    std::string content;
    for (std::uint32_t n = 0; content.size() < (3u << 20) + 777u * static_cast<unsigned>(i); ++n) {
      content += std::to_string(n * 2654435761u) + (n % 7 == 0 ? "\n" : " ");
    }
    std::string name = "dir" + std::to_string(i % 2) + "/big" + std::to_string(i);
    expected[name] = "file 420 " + std::to_string(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                        static_cast<uInt>(content.size())));
    members.push_back({name, '0', std::move(content)});
  }
  expected["dir0"] = "dir 493";
  expected["dir1"] = "dir 493";
  ASSERT_TRUE(extract_bytes(gzip(ustar(members))).has_value());
  EXPECT_EQ(describe_tree(dest()), expected);
}

// ---------------------------------------------------------------------------------------------
// Damaged input and limits.

struct DamageCase {
  std::string label;
  std::string bytes;  // the file content
  ArchiveLimits limits;
  std::error_code expected;
};

class DamagedArchives : public ArchiveTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedArchives, FailWithTheirError) {
  auto result = extract_bytes(GetParam().bytes, GetParam().limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().expected) << result.error().message();
  EXPECT_TRUE(outside_entries().empty());
  // Nothing larger than the limit reached the disk.
  std::uintmax_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest())) {
    if (entry.is_regular_file()) on_disk += entry.file_size();
  }
  EXPECT_LE(on_disk, GetParam().limits.max_total_bytes);
}

std::vector<Member> many_empty_members(int count) {
  std::vector<Member> members;
  for (int i = 0; i < count; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    members.push_back({name, '0'});
  }
  return members;
}

ArchiveLimits limits_with(std::uint64_t bytes, std::uint64_t members = 1'000'000, std::uint64_t path = 4096) {
  return ArchiveLimits{bytes, members, path};
}

INSTANTIATE_TEST_SUITE_P(
    Archive, DamagedArchives,
    ::testing::Values(
        DamageCase{"empty_file", "", {}, make_error_code(ArchiveErrc::damaged_gzip)},
        DamageCase{"not_gzip", ustar({{"Pelk.toml", '0', "hi"}}), {}, make_error_code(ArchiveErrc::damaged_gzip)},
        DamageCase{"truncated_gzip",
                   gzip(ustar({{"a", '0', std::string(200000, 'x') + "tail"}})).substr(0, 100),
                   {},
                   make_error_code(ArchiveErrc::damaged_gzip)},
        DamageCase{"corrupt_gzip",
                   [] {
                     std::string bytes = gzip(ustar({{"a", '0', "hello"}}));
                     bytes[bytes.size() - 6] ^= 0x55;  // CRC-32 of the trailer
                     return bytes;
                   }(),
                   {},
                   make_error_code(ArchiveErrc::damaged_gzip)},
        DamageCase{"member_data_truncated",
                   gzip(ustar({{"big", '0', "only a little", "", 0644, 1 << 20}}, false)),
                   {},
                   make_error_code(ArchiveErrc::damaged_tar)},
        DamageCase{"member_claims_huge_size",
                   gzip(ustar({{"big", '0', "x", "", 0644, (std::int64_t{1} << 33) - 1}}, false)),
                   limits_with(std::uint64_t{1} << 30),
                   make_error_code(ArchiveErrc::limit_exceeded)},
        DamageCase{"gzip_bomb_one_member",
                   gzip(ustar({{"zeros", '0', std::string(16 << 20, '\0')}})),
                   limits_with(1 << 20),
                   make_error_code(ArchiveErrc::limit_exceeded)},
        DamageCase{"gzip_bomb_many_members",
                   [] {
                     std::vector<Member> members;
                     for (int i = 0; i < 16; ++i) members.push_back({"z" + std::to_string(i), '0', std::string(1 << 20, '\0')});
                     return gzip(ustar(members));
                   }(),
                   limits_with(4 << 20),
                   make_error_code(ArchiveErrc::limit_exceeded)},
        DamageCase{"skipped_members_count_too",
                   gzip(ustar({{"../a", '0', std::string(2 << 20, 'a')}})),
                   limits_with(1 << 20),
                   make_error_code(ArchiveErrc::limit_exceeded)},
        DamageCase{"too_many_members",
                   gzip(ustar(many_empty_members(100'000))),
                   limits_with(1 << 20, 1000),
                   make_error_code(ArchiveErrc::limit_exceeded)},
        DamageCase{"path_too_long",
                   gzip(ustar({{std::string(90, 'd'), '0', "x"}})),
                   limits_with(1 << 20, 100, 64),
                   make_error_code(ArchiveErrc::limit_exceeded)}),
    [](const auto& info) { return info.param.label; });

TEST_F(ArchiveTest, MissingArchiveFails) {
  auto result = extract_tarball((tmp_.path() / "absent.tar.gz").string(), dest().string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::error_code(ENOENT, std::system_category()));
}

TEST_F(ArchiveTest, ReadsOnlyTheFirstGzipMember) {
  std::string first = gzip(ustar({{"first", '0', "hi"}}));
  std::string second = gzip(ustar({{"second", '0', "hi"}}));
  ASSERT_TRUE(extract_bytes(first + second).has_value());
  EXPECT_EQ(describe_tree(dest()), (std::map<std::string, std::string>{{"first", "file 420 " + kCrcHi}}));
  // Garbage after the first member is not read either.
  ASSERT_TRUE(extract_bytes(first + "garbage").has_value());
}

TEST_F(ArchiveTest, ManyEmptyMembersWithinTheDefaultLimits) {
  // Streams: the archive is far larger than any buffer of the extractor.
  ASSERT_TRUE(extract_bytes(gzip(ustar(many_empty_members(20'000)))).has_value());
  EXPECT_TRUE(fs::exists(dest() / "m19999"));
}

// ---------------------------------------------------------------------------------------------
// Archives made by GNU tar and bsdtar unpack to the tree they were made from.

void make_source_tree(const fs::path& root) {
  fs::create_directories(root / "docs" / "deep");
  write_bytes(root / "Pelk.toml", "name = \"x\"\n");
  write_bytes(root / "docs" / "guide.md", "guide");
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
      sparse.seekp(island * (3 << 20));
      sparse << "island " << island;
    }
  }
  ::truncate((root / "sparse.bin").c_str(), 24 << 20);
  fs::permissions(root / "docs", fs::perms(0750));
}

struct ToolCase {
  std::string label;
  std::string command;  // run in the source tree with "-f ARCHIVE ." appended
  bool fits_ustar = false;  // ustar has no room for a 120-byte link target
};

class ToolArchives : public ArchiveTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolArchives, UnpackToTheSameTree) {
  fs::path source = tmp_.path() / "src";
  make_source_tree(source);
  if (GetParam().fits_ustar) fs::remove(source / "docs" / "long_target");
  std::string command = "cd '" + source.string() + "' && " + GetParam().command + " -f '" + archive_path().string() +
                        "' . 2>/dev/null";
  ASSERT_EQ(run(command), 0) << command;
  auto result = extract_tarball(archive_path().string(), dest().string());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(describe_tree(dest(), true), describe_tree(source, true));
  EXPECT_EQ(fs::hard_link_count(dest() / "docs" / "guide.md"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ToolArchives,
    ::testing::Values(ToolCase{"gnu", "tar --format=gnu --sparse -cz"},
                      ToolCase{"oldgnu", "tar --format=oldgnu --sparse -cz"},
                      ToolCase{"posix", "tar --format=posix --sparse -cz"},
                      ToolCase{"posix_sparse_1_0", "tar --format=posix --sparse --sparse-version=1.0 -cz"},
                      ToolCase{"ustar", "tar --format=ustar -cz", true},
                      ToolCase{"bsdtar_ustar", "bsdtar --format=ustar -cz", true},
                      ToolCase{"bsdtar_pax", "bsdtar --format=pax -cz"},
                      ToolCase{"bsdtar_gnutar", "bsdtar --format=gnutar -cz"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Packing.

TEST_F(ArchiveTest, PackWritesDotSlashFirstAndRelativeNames) {
  write_bytes(dest() / "Pelk.toml", "name = \"x\"\n");
  fs::create_directory(dest() / "empty");
  fs::create_directories(dest() / "docs");
  write_bytes(dest() / "docs" / "guide.md", "guide");
  std::string long_name = std::string(120, 'n') + "/" + std::string(110, 'm');
  fs::create_directories(dest() / std::string(120, 'n'));
  write_bytes(dest() / long_name, "long");
  ::mkfifo((dest() / "pipe").c_str(), 0644);

  auto packed = pack_directory(dest().string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  const unsigned char expected_header[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  ASSERT_GE(packed->size(), sizeof expected_header);
  EXPECT_EQ(std::memcmp(packed->data(), expected_header, sizeof expected_header), 0);

  write_bytes(archive_path(), *packed);
  std::string listing = run_output("tar -tzf '" + archive_path().string() + "'");
  std::vector<std::string> names;
  for (std::size_t start = 0, end; (end = listing.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(listing.substr(start, end - start));
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "./");
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"./", "Pelk.toml", "docs", "docs/guide.md", "empty",
                                             std::string(120, 'n'), long_name, "pipe"}));
  std::string verbose = run_output("tar -tvzf '" + archive_path().string() + "' 2>&1");
  EXPECT_NE(verbose.find("prw-r--r--"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("tar:"), std::string::npos) << verbose;  // no warnings from GNU tar

  // The same tree packs to the same bytes.
  auto again = pack_directory(dest().string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *packed);
}

TEST_F(ArchiveTest, PackFollowsLinksAndRoundTrips) {
  fs::path source = tmp_.path() / "src";
  make_source_tree(source);
  fs::remove(source / "docs" / "long_target");  // dangling links cannot be packed
  fs::create_directory(source / "linked_dir_target");
  write_bytes(source / "linked_dir_target" / "inner", "inner");
  fs::create_directory_symlink("linked_dir_target", source / "dir_link");

  auto packed = pack_directory(source.string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  ASSERT_TRUE(extract_bytes(*packed).has_value());

  auto expected = describe_tree(source, true);
  expected["guide_link"] = expected["docs/guide.md"];  // links to files become files
  expected["dir_link"] = expected["linked_dir_target"];
  expected["dir_link/inner"] = expected["linked_dir_target/inner"];
  auto got = describe_tree(dest(), true);
  // Directory times are not restored; compare directories without them.
  EXPECT_EQ(got, expected);

  // Holes stay holes: the tar stream holds the data, not 24 MiB of zeros.
  EXPECT_LT(gunzip(*packed).size(), std::size_t{1} << 20);
  // GNU tar reads our sparse member too.
  fs::path gnu = tmp_.path() / "gnu";
  fs::create_directory(gnu);
  write_bytes(archive_path(), *packed);
  ASSERT_EQ(run("tar -xzf '" + archive_path().string() + "' -C '" + gnu.string() + "'"), 0);
  EXPECT_EQ(read_file(gnu / "sparse.bin"), read_file(source / "sparse.bin"));
}

TEST_F(ArchiveTest, PackFailsOnDanglingLinkAndSocket) {
  write_bytes(dest() / "Pelk.toml", "x");
  fs::create_symlink("missing", dest() / "dangling");
  auto dangling = pack_directory(dest().string());
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error(), std::error_code(ENOENT, std::system_category()));
  fs::remove(dest() / "dangling");

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dest() / "sock").string();
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto with_socket = pack_directory(dest().string());
  ::close(fd);
  ASSERT_FALSE(with_socket.has_value());
  EXPECT_EQ(with_socket.error(), make_error_code(ArchiveErrc::unsupported_member));
}

TEST_F(ArchiveTest, PackStoresLinkCyclesAsLinks) {
  fs::create_directories(dest() / "a" / "b");
  fs::create_directory_symlink("..", dest() / "a" / "b" / "up");       // back to a
  fs::create_directory_symlink("../../a", dest() / "a" / "b" / "again");  // also a
  fs::create_directory_symlink(".", dest() / "self");
  auto packed = pack_directory(dest().string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  write_bytes(archive_path(), *packed);
  std::string listing = run_output("tar -tvzf '" + archive_path().string() + "'");
  EXPECT_NE(listing.find("a/b/up -> .."), std::string::npos) << listing;
  EXPECT_NE(listing.find("a/b/again -> ../../a"), std::string::npos) << listing;
  EXPECT_NE(listing.find("self -> ."), std::string::npos) << listing;
}

}  // namespace
}  // namespace pelk
