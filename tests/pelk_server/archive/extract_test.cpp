/*
 * Unpacks tar.gz archives into a temporary destination and compares the resulting tree, error
 * code, link list or file digests with what is expected. Most archives are built in memory:
 * ustar() lays out the members, gzip() compresses them, and extract_bytes() writes the result to
 * archive_path() and runs extract_tarball() on it. The tool cases instead pack a real source tree
 * through a shell command and then call extract_tarball() directly, so pack_source_tree() has to
 * run first. Extractions within one test share one destination and add to what is there, which is
 * why some tests call empty_dest() between runs.
 */
#include "archive/extract.h"

#include "archive/content_digest.h"
#include "archive/pack.h"
#include "pelk_common/files.h"
#include "pelk_server/archive/archive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using namespace test;

// ---------------------------------------------------------------------------------------------
// Member rules.

struct MemberCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  std::string label;
  // Kept in archive order, which matters: several cases differ only in whether a link or its
  // target comes first.
  std::vector<Member> members;
  std::error_code expected_error;                 // empty: the extraction succeeds
  std::map<std::string, std::string> expected;    // the whole resulting tree (on success)
};

// ArchiveTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base. The class is separate from
// ArchiveTest because TEST_F and TEST_P cannot share one fixture class.
class MemberRules : public ArchiveTest, public ::testing::WithParamInterface<MemberCase> {};

// Runs one member list through the extractor and checks both the outcome and a file that lies next
// to the destination. The second check applies to failing cases too, since an extraction that
// reports an error could still have written outside before it stopped.
TEST_P(MemberRules, ExtractsOnlyInsideTheDestination) {
  const MemberCase& param = GetParam();
  // The destination is "snap" in the same folder, so this is the file that "../victim" names from
  // the destination's top. The escaping cases aim at it.
  write_bytes(tmp_.path() / "victim", "original");
  auto result = extract_bytes(gzip(ustar(param.members)));
  // An error code converts to true when its value is not zero, so the {} in a case selects the
  // success branch. On failure the tree is not compared: the members before the bad one may
  // already have been unpacked.
  if (param.expected_error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), param.expected_error) << result.error().message();
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Maps are compared whole, so a member that should have been skipped but was unpacked fails
    // the case just as a lost one does.
    EXPECT_EQ(describe_tree(dest()), param.expected);
  }
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "original");
  // A hard link made to the file would leave its content unchanged, and only the count would show
  // it, by rising to 2.
  EXPECT_EQ(fs::hard_link_count(tmp_.path() / "victim"), 1u);
  EXPECT_TRUE(outside_entries().empty());
}

// Modes appear in decimal: 420 is 0644, the default of Member, and 493 is 0755, which parents
// without a member of their own get. In the same way 04755 loses its special bit and gives 493,
// and 01777 gives 511. For the escaping links, "b -> a/.." names the destination itself while "a"
// does not exist; once "a -> ." is made, it names the folder above. At the end such a link is just
// removed, but a member that goes through it, as "b/victim" does, fails the extraction.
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
                   make_error_code(ArchiveErrc::hard_link_target),
                   {}},
        MemberCase{"hardlink_to_a_later_member_fails",
                   {{"h", '1', "", "f"}, {"f", '0', "hi"}},
                   make_error_code(ArchiveErrc::hard_link_target),
                   {}},
        MemberCase{"hardlink_to_a_symlink_fails",
                   {{"f", '0', "hi"}, {"s", '2', "", "f"}, {"h", '1', "", "s"}},
                   make_error_code(ArchiveErrc::hard_link_target),
                   {}},
        MemberCase{"hardlink_to_a_directory_fails",
                   {{"d", '5'}, {"d/f", '0', "hi"}, {"h", '1', "", "d"}},
                   make_error_code(ArchiveErrc::hard_link_target),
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
        // A later member takes the place of an earlier one of another kind.
        MemberCase{"later_members_replace_earlier",
                   {{"file_then_link", '0', "hi"},
                    {"file_then_link", '2', "", "target"},
                    {"link_then_file", '2', "", "target"},
                    {"link_then_file", '0', "hi"},
                    {"file_then_dir", '0', "hi"},
                    {"file_then_dir", '5'},
                    {"link_then_dir", '2', "", "target"},
                    {"link_then_dir", '5'}},
                   {},
                   {{"file_then_link", "link -> target"},
                    {"link_then_file", "file 420 " + kCrcHi},
                    {"file_then_dir", "dir 420"},
                    {"link_then_dir", "dir 420"}}},
        // Directories come last, deepest first: a read-only directory still receives its files.
        MemberCase{"directories_applied_last",
                   {{"ro", '5', "", "", 0555}, {"ro/sub", '5', "", "", 0500}, {"ro/sub/f", '0', "hi"}},
                   {},
                   {{"ro", "dir 365"}, {"ro/sub", "dir 320"}, {"ro/sub/f", "file 420 " + kCrcHi}}}),
    [](const auto& info) { return info.param.label; });

// The caller learns which links it must check: the ones kept, in their resolved places, and none
// that was skipped or removed for leading outside.
TEST_F(ArchiveTest, ReportsTheSymbolicLinksItKept) {
  // "docs_link/dangling" is expected as "docs/dangling", because its parent is a link to "docs"
  // and the report gives the place where the link really lies. A dangling link is still reported
  // as long as it stays inside. "up" leads outside at once, and "b" does so only after "a" is
  // made, so neither is in the list.
  auto result = extract_bytes(gzip(ustar({{"docs/a", '0', "hi"},
                                          {"docs_link", '2', "", "docs"},
                                          {"docs_link/dangling", '2', "", "missing"},
                                          {"up", '2', "", "../victim"},
                                          {"b", '2', "", "a/.."},
                                          {"a", '2', "", "."}})));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::vector<std::string> links = result->symbolic_links;
  // The order of the reported links is not part of what is tested, so they are sorted before the
  // comparison.
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::string>{"a", "docs/dangling", "docs_link"}));
}

// Member has no field for a time, so the expected modification time must agree with the one
// ustar() puts into its headers. A change there has to be repeated here.
TEST_F(ArchiveTest, AppliesFileTimesAndKeepsUnrelatedFiles) {
  // No member has this name, though "old2" begins with it, so the file must survive the extraction
  // unchanged.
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
  // Two of the three entries lead to this file, one as a symbolic and one as a hard link. Writing
  // into either of them would turn its content into "hi".
  write_bytes(tmp_.path() / "victim", "original");
  fs::create_symlink("../victim", dest() / "link");
  fs::create_hard_link(tmp_.path() / "victim", dest() / "hard");
  fs::create_directory(dest() / "empty_dir");
  ASSERT_TRUE(extract_bytes(gzip(ustar({{"link", '0', "hi"}, {"hard", '0', "hi"}, {"empty_dir", '0', "hi"}}))));
  EXPECT_EQ(describe_tree(dest()), (std::map<std::string, std::string>{{"link", "file 420 " + kCrcHi},
                                                                        {"hard", "file 420 " + kCrcHi},
                                                                        {"empty_dir", "file 420 " + kCrcHi}}));
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "original");
  // The count was 2 while "hard" shared the file. It is back to 1 only if that name was unlinked
  // and a new file made in its place.
  EXPECT_EQ(fs::hard_link_count(tmp_.path() / "victim"), 1u);

  // Made only after the tree was compared above, because that comparison covers the whole
  // destination. The second extraction runs over the results of the first.
  fs::create_directory(dest() / "full_dir");
  write_bytes(dest() / "full_dir" / "keep", "x");
  EXPECT_FALSE(extract_bytes(gzip(ustar({{"full_dir", '0', "hi"}}))).has_value());
  EXPECT_EQ(read_file(dest() / "full_dir" / "keep"), "x");
}

// ---------------------------------------------------------------------------------------------
// Damaged input and limits.

struct DamageCase {
  // Used as the test's name, under the same rules as the label of MemberCase.
  std::string label;
  std::string bytes;  // the file content
  // An empty {} in a case leaves the default limits in force; the other cases tighten or lift
  // single bounds so that the one they are about is reached.
  ArchiveLimits limits;
  std::error_code expected;
};

class DamagedArchives : public ArchiveTest, public ::testing::WithParamInterface<DamageCase> {};

// Each case must end in exactly its own error, so a limit that is hit too early by another check
// fails the test as well. The sizes on disk are added up afterwards because a failed extraction
// may leave files behind, and even those must stay within the total.
TEST_P(DamagedArchives, FailWithTheirError) {
  auto result = extract_bytes(GetParam().bytes, GetParam().limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().expected) << result.error().message();
  EXPECT_TRUE(outside_entries().empty());
  // Nothing larger than the limit reached the disk.
  EXPECT_LE(file_bytes_in_dest(), GetParam().limits.max_total_bytes);
}

// Gives members "m0" to "m<count-1>" without content. They cost a header each and no data, so they
// can reach the member limit without coming near the size limit.
std::vector<Member> many_empty_members(int count) {
  std::vector<Member> members;
  for (int i = 0; i < count; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    members.push_back({name, '0'});
  }
  return members;
}

// The largest value the type can hold. The two cases with a false real size use it so that the
// size limit, and not the ratio, is what stops them.
constexpr std::uint64_t kAnyRatio = std::numeric_limits<std::uint64_t>::max();

// Only the size limit must be given; the defaults leave the other bounds wide enough for the small
// archives here. With the 64 MiB floor, for instance, the ratio plays no part in a case that
// unpacks 16 MiB.
ArchiveLimits limits_with(std::uint64_t bytes, std::uint64_t members = 1'000'000, std::uint64_t path = 4096,
                          std::uint64_t ratio = 200, std::uint64_t ratio_floor = 64 << 20) {
  // The values are passed by position, so their order must match that of ArchiveLimits.
  return ArchiveLimits{bytes, members, path, ratio, ratio_floor};
}

// The ratio bound alone: no floor below it, a size limit far above.
ArchiveLimits ratio_only(std::uint64_t ratio) { return limits_with(std::uint64_t{1} << 40, 1'000'000, 4096, ratio, 0); }

// Some cases fix which check comes first. "member_claims_huge_size" declares 2^33 - 1 bytes, the
// most that eleven octal digits can say, but carries one: too_large is expected, so the claim must
// be refused before the missing data is noticed. "member_data_truncated" declares 1 MiB, which the
// default limits allow, and carries 13 bytes, so there the tar is damaged.
// "skipped_members_count_too" has a path that is never written, yet its 2 MiB count against the
// limit of 1 MiB.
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
                     // A gzip trailer is eight bytes, the CRC-32 and then the length, so the sixth
                     // byte from the end is the third of the checksum. The compressed data stays
                     // intact and the tar inside reads to its end; the damage shows only if the
                     // extractor goes on to verify the trailer.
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
                   make_error_code(ArchiveErrc::too_large)},
        DamageCase{"gzip_bomb_one_member",
                   gzip(ustar({{"zeros", '0', std::string(16 << 20, '\0')}})),
                   limits_with(1 << 20),
                   make_error_code(ArchiveErrc::too_large)},
        DamageCase{"gzip_bomb_many_members",
                   [] {
                     std::vector<Member> members;
                     // Each member of 1 MiB fits under the limit of 4 MiB by itself. Only a total
                     // kept across all members catches the sixteen together.
                     for (int i = 0; i < 16; ++i) members.push_back({"z" + std::to_string(i), '0', std::string(1 << 20, '\0')});
                     return gzip(ustar(members));
                   }(),
                   limits_with(4 << 20),
                   make_error_code(ArchiveErrc::too_large)},
        DamageCase{"skipped_members_count_too",
                   gzip(ustar({{"../a", '0', std::string(2 << 20, 'a')}})),
                   limits_with(1 << 20),
                   make_error_code(ArchiveErrc::too_large)},
        DamageCase{"too_many_members",
                   gzip(ustar(many_empty_members(100'000))),
                   limits_with(1 << 20, 1000),
                   make_error_code(ArchiveErrc::too_many_members)},
        DamageCase{"path_too_long",
                   gzip(ustar({{std::string(90, 'd'), '0', "x"}})),
                   limits_with(1 << 20, 100, 64),
                   make_error_code(ArchiveErrc::path_too_long)},
        // GNU headers: libarchive reports the real-size field, while the data that follows (and is
        // written) is as long as the size field says. The bytes written count, not the claim.
        DamageCase{"gnu_real_size_claims_less_than_written",
                   gzip(ustar({{"small", '0', "ok"},
                               {"lies", '0', std::string(2 << 20, 'x'), "", 0644, -1, 10},
                               {"after", '0', "ok"}})),
                   limits_with(1 << 20, 1'000'000, 4096, kAnyRatio),
                   make_error_code(ArchiveErrc::too_large)},
        DamageCase{"gnu_real_size_claims_more_than_written",
                   gzip(ustar({{"lies", '0', std::string(10, 'x'), "", 0644, -1, 2 << 20}})),
                   limits_with(1 << 20, 1'000'000, 4096, kAnyRatio),
                   make_error_code(ArchiveErrc::too_large)},
        DamageCase{"over_the_ratio",
                   gzip(ustar({{"zeros", '0', std::string(4 << 20, '\0')}})),
                   ratio_only(200),
                   make_error_code(ArchiveErrc::over_ratio)},
        DamageCase{"over_the_ratio_with_a_real_size_that_claims_little",
                   gzip(ustar({{"zeros", '0', std::string(4 << 20, '\0'), "", 0644, -1, 1}})),
                   ratio_only(200),
                   make_error_code(ArchiveErrc::over_ratio)},
        DamageCase{"over_the_ratio_floor",
                   gzip(ustar({{"zeros", '0', std::string(8 << 20, '\0')}})),
                   limits_with(std::uint64_t{1} << 40, 1'000'000, 4096, 200, 4 << 20),
                   make_error_code(ArchiveErrc::over_ratio)}),
    [](const auto& info) { return info.param.label; });

// The ratio bound is the data unpacked over the archive file's size: a ratio just large enough
// passes, one less fails. Below the floor the ratio does not matter.
TEST_F(ArchiveTest, RatioBoundIsDataOverTheArchiveSize) {
  const std::string data(4 << 20, '\0');
  const std::string archive = gzip(ustar({{"zeros", '0', data}, {"Pelk.toml", '0', "hi"}}));
  // Only member content counts, here the zeros and the two bytes of "hi"; tar headers and padding
  // are left out.
  const std::uint64_t unpacked = data.size() + 2;
  // Division rounded up, which gives the smallest whole ratio that allows the data. If the archive
  // had 5000 bytes, 4194306 bytes of data would need 839: 838 * 5000 is 4190000, too little, and
  // 839 * 5000 is 4195000, enough.
  const std::uint64_t needed = (unpacked + archive.size() - 1) / archive.size();
  // Keeps the ratio tried next, one less than needed, from being zero.
  ASSERT_GT(needed, 1u);

  auto below = extract_bytes(archive, ratio_only(needed - 1));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), make_error_code(ArchiveErrc::over_ratio));

  // The failed run may have left part of "zeros" behind, and the next result should not rest on
  // it.
  empty_dest();
  auto at = extract_bytes(archive, ratio_only(needed));
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(fs::file_size(dest() / "zeros"), data.size());

  empty_dest();
  // A ratio of 1 would refuse this archive, but the floor equals the unpacked size exactly. The
  // case therefore also fixes the boundary: data that just reaches the floor is not yet held to
  // the ratio.
  auto under_the_floor = extract_bytes(archive, limits_with(std::uint64_t{1} << 40, 1'000'000, 4096, 1, unpacked));
  ASSERT_TRUE(under_the_floor.has_value()) << under_the_floor.error().message();
}

// A sparse file counts toward the size limit by the size it ends up with, holes included, and
// toward the ratio by its data only.
TEST_F(ArchiveTest, HolesCountTowardTheSizeNotTheRatio) {
  fs::path source = tmp_.path() / "src";
  fs::create_directory(source);
  {
    // Seeking past the end and writing there leaves a hole of 20 MiB before three bytes of data.
    // The enclosing block closes the stream, so the content is flushed before the directory is
    // packed.
    std::ofstream sparse(source / "sparse.bin", std::ios::binary);
    sparse.seekp(20 << 20);
    sparse << "end";
  }
  auto packed = pack_directory(source.string());
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  ASSERT_LT(packed->size(), std::size_t{64} << 10);  // the holes are not in the archive

  // The archive itself is under 64 KiB, so the limit of 16 MiB can only be exceeded by counting
  // the file at its full 20 MiB.
  auto too_small = extract_bytes(*packed, limits_with(16 << 20));
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error(), make_error_code(ArchiveErrc::too_large));
  EXPECT_LE(file_bytes_in_dest(), std::uintmax_t{16} << 20);

  empty_dest();
  auto large_enough = extract_bytes(*packed, limits_with(32 << 20));
  ASSERT_TRUE(large_enough.has_value()) << large_enough.error().message();
  // The hole must be restored as part of the length: 20971520 bytes and the three of "end".
  EXPECT_EQ(fs::file_size(dest() / "sparse.bin"), (std::uintmax_t{20} << 20) + 3);
}

// Comparing error codes includes the category, so the failed open must come back as the system's
// own error and not be turned into an ArchiveErrc.
TEST_F(ArchiveTest, MissingArchiveFails) {
  auto result = extract_tarball((tmp_.path() / "absent.tar.gz").string(), dest().string());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::error_code(ENOENT, std::system_category()));
}

// An empty member is one header block of 512 bytes, so 20000 of them make about 10 MB of tar.
// Finding the last name shows that the stream was read through to its end.
TEST_F(ArchiveTest, ManyEmptyMembersWithinTheDefaultLimits) {
  // Streams: the archive is far larger than any buffer of the extractor.
  ASSERT_TRUE(extract_bytes(gzip(ustar(many_empty_members(20'000)))).has_value());
  EXPECT_TRUE(fs::exists(dest() / "m19999"));
}

// ---------------------------------------------------------------------------------------------
// Archives made by GNU tar and bsdtar unpack to the tree they were made from.

struct ToolCase {
  std::string label;
  // Must leave room for a separate "-f" after it, so the option group ends in "z" and not in "f".
  std::string command;  // run in the source tree with "-f ARCHIVE ." appended
  bool fits_ustar = false;  // ustar has no room for a 120-byte link target
};

// Shared by the tests that need an archive from a real tar program. The tree is made anew for each
// test, and its path is returned so that the unpacked copy can be compared with it.
class ToolArchives : public ArchiveTest, public ::testing::WithParamInterface<ToolCase> {
 protected:
  // The source tree, packed into archive_path() by the case's tool; empty when the tool failed.
  fs::path pack_source_tree() {
    // Lies beside the archive and the destination, not around them, so the tool cannot pack its
    // own output.
    fs::path source = tmp_.path() / "src";
    make_source_tree(source);
    // Removed from the source itself before packing, so the later comparison of both trees still
    // holds.
    if (GetParam().fits_ustar) fs::remove(source / "docs" / "long_target");
    // Packing "." from inside the tree gives member names relative to its top. The archive path
    // must be absolute because the command changes directory first.
    std::string command = "cd '" + source.string() + "' && " + GetParam().command + " -f '" +
                          archive_path().string() + "' . 2>/dev/null";
    // A tool that is not installed also ends here, and the test fails instead of being skipped.
    // The tool's own messages are discarded, so the command is reported to be run by hand.
    if (run(command) != 0) {
      ADD_FAILURE() << command;
      return {};
    }
    return source;
  }
};

TEST_P(ToolArchives, UnpackToTheSameTree) {
  const fs::path source = pack_source_tree();
  ASSERT_FALSE(source.empty());
  auto result = extract_tarball(archive_path().string(), dest().string());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The second argument adds times to the text, so modification times must survive the round trip
  // too.
  EXPECT_EQ(describe_tree(dest(), true), describe_tree(source, true));
  // Two separate copies with equal content would give the same text in describe_tree(), so the
  // link between the names is checked by its count.
  EXPECT_EQ(fs::hard_link_count(dest() / "docs" / "guide.md"), 2u);
}

// The digests taken while unpacking are those of the files as they lie on disk: holes of sparse
// files, hard links and every tool's format included.
TEST_P(ToolArchives, DigestEveryFileAsItIsUnpacked) {
  ASSERT_FALSE(pack_source_tree().empty());
  // The defaults do not cover this call: both digest tests pass true as the last argument and then
  // read file_digests.
  auto result = extract_tarball(archive_path().string(), dest().string(), {}, nullptr, true);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest())) {
    // The link test comes first because is_regular_file() follows links and would accept a link to
    // a file, which has no digest of its own.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    ++files;
    const std::string relative = fs::relative(entry.path(), dest()).string();
    auto found = result->file_digests.find(relative);
    ASSERT_NE(found, result->file_digests.end()) << relative;
    // The file is opened and read again from disk, so the expected digest does not depend on
    // anything the extractor computed.
    FileDescriptor file(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    auto on_disk = digest_file(file.get());
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(digest_hex(found->second.digest), digest_hex(*on_disk)) << relative;
    // The full length including holes, so a digest entry that recorded only the stored data of a
    // sparse file would fail here.
    EXPECT_EQ(found->second.size, fs::file_size(entry.path())) << relative;
  }
  // Every file was found above, so equal counts mean there is no entry for anything else. The
  // names of a hard-linked file are visited one by one and each needs its own entry.
  EXPECT_EQ(result->file_digests.size(), files);
}

// A member written over by a later one of the same name, and a hard link to it, take the digest
// of what is finally on disk.
TEST_F(ArchiveTest, DigestsFollowTheLastMemberOfAName) {
  // The comma expression writes the archive first and then yields its path, since extract_bytes()
  // has no way to pass the further arguments.
  auto result = extract_tarball(
      (write_bytes(archive_path(), gzip(ustar({{"a.txt", '0', "first"},
                                               {"a.txt", '0', "second"},
                                               {"b.txt", '1', "", "a.txt"},
                                               {"a.txt", '0', "third"}}))),
       archive_path().string()),
      dest().string(), {}, nullptr, true);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->file_digests.size(), 2u);
  EXPECT_EQ(digest_hex(result->file_digests.at("a.txt").digest), digest_hex(digest_of("third")));
  // "b.txt" was linked while "a.txt" held "second". The third member replaces "a.txt" with a new
  // file, so "b.txt" keeps the old content; its digest must not follow the name it was linked to.
  EXPECT_EQ(digest_hex(result->file_digests.at("b.txt").digest), digest_hex(digest_of("second")));
}

// The formats store sparse files and long names in different ways, and all must unpack to the same
// tree. Plain ustar has no sparse members, so its cases carry the holes as zeros, and they set the
// flag that drops the long link target. Both GNU tar and bsdtar must be installed.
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

}  // namespace
}  // namespace pelk
