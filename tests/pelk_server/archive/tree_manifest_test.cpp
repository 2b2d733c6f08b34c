#include "archive/tree_manifest.h"

#include "archive/content_digest.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace pelk {
namespace {

const std::string kDigest(64, 'a');

ManifestEntry file_at(std::string path, std::uint64_t size, std::int64_t nanoseconds = 0) {
  return ManifestEntry{'f', 0644, size, 1700000000, nanoseconds, kDigest, std::move(path)};
}

TEST(VersionManifest, CanonicalTextRoundTripsAnyPath) {
  std::vector<ManifestEntry> entries = {
      file_at("z last", 3),
      file_at("with\nnewline and %25 and \x01 and \x7f", 1, 5),
      ManifestEntry{'d', 0755, 0, 0, 0, "", "dir"},
      ManifestEntry{'l', 0, 6, 0, 0, kDigest, "dir/link"},
      file_at("utf-8 \xc3\xa9", 2),
  };
  const Manifest made = make_manifest(entries);
  EXPECT_TRUE(made.text.starts_with("pelk-manifest 1\n"));
  EXPECT_EQ(made.id, digest_hex(digest_of(made.text)));
  EXPECT_EQ(made.file_bytes, 6u);
  auto parsed = parse_manifest(made.text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->entries, made.entries);
  EXPECT_EQ(parsed->id, made.id);
  // The order of the entries given does not matter; the text is sorted by path bytes.
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(make_manifest(entries).id, made.id);
  EXPECT_NE(made.text.find("with%0Anewline and %2525 and %01 and %7F"), std::string::npos) << made.text;
  EXPECT_NE(made.text.find("1700000000.000000005"), std::string::npos);
}

TEST(VersionManifest, RefusesTextThatIsNotCanonical) {
  const std::string header = "pelk-manifest 1\n";
  const std::string line = "f 0644 3 1700000000 " + kDigest + " a\n";
  for (const std::string& text : {
           std::string("pelk-manifest 2\n") + line,                                     // another format
           header + "f 0644 3 1700000000 " + kDigest + " a",                             // no final newline
           header + "x 0644 3 1700000000 " + kDigest + " a\n",                           // unknown kind
           header + "f 644 3 1700000000 " + kDigest + " a\n",                            // mode not four digits
           header + "f 0644 3 1700000000.5 " + kDigest + " a\n",                         // nanoseconds not nine digits
           header + "f 0644 3 1700000000.000000000 " + kDigest + " a\n",                 // zero nanoseconds written
           header + "f 0644 03 1700000000 " + kDigest + " a\n",                          // a number not canonical
           header + "f 0644 3 1700000000 " + std::string(64, 'A') + " a\n",              // upper-case digest
           header + "f 0644 3 1700000000 " + kDigest + " a%4\n",                         // a cut escape
           header + "f 0644 3 1700000000 " + kDigest + " a\tb\n",                        // a raw control byte
           header + "f 0644 3 1700000000 " + kDigest + " b\n" + line,                    // not sorted
           header + "f 0644 3 1700000000 " + kDigest + "\n",                             // too few fields
       }) {
    EXPECT_FALSE(parse_manifest(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_manifest(header + line).has_value());
}

TEST(VersionManifest, BuiltFromATreeAsItLies) {
  test::TempDir scratch;
  const auto root = scratch.path() / "tree";
  std::filesystem::create_directories(root / "docs");
  test::write_file(root / "docs" / "guide.md", "guide");
  test::write_file(root / "Pelk.toml", "name = \"p\"\n");
  std::filesystem::create_symlink("docs/guide.md", root / "link");
  auto built = build_manifest(root.string());
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->entries.size(), 4u);
  EXPECT_EQ(built->entries[0].path, "Pelk.toml");
  EXPECT_EQ(built->entries[1].kind, 'd');
  EXPECT_EQ(built->entries[2].sha256, digest_hex(digest_of("guide")));
  EXPECT_EQ(built->entries[3].kind, 'l');
  EXPECT_EQ(built->entries[3].sha256, digest_hex(digest_of("docs/guide.md")));
  // A digest known from the unpack is taken as it is when the size matches, never otherwise.
  KnownDigests known{{"docs/guide.md", {digest_of("else"), 5}}, {"Pelk.toml", {digest_of("wrong size"), 1}}};
  auto with_known = build_manifest(root.string(), known);
  ASSERT_TRUE(with_known.has_value());
  EXPECT_EQ(with_known->entries[2].sha256, digest_hex(digest_of("else")));
  EXPECT_EQ(with_known->entries[0].sha256, built->entries[0].sha256);
  // Something that is no file, directory or link is refused.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(build_manifest(root.string()).has_value());
}

}  // namespace
}  // namespace pelk
