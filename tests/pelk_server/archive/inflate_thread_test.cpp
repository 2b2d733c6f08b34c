#include "archive/inflate_thread.h"

#include "pelk_common/files.h"
#include "pelk_server/archive/archive_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelk {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Text that does not repeat for megabytes, so that it neither compresses to nothing nor fits one buffer.
std::string varied_text(std::size_t size) {
  std::string content;
  for (std::uint32_t n = 0; content.size() < size; ++n) {
    content += std::to_string(n * 2654435761u) + (n % 7 == 0 ? "\n" : " ");
  }
  return content;
}

struct Drained {
  std::string bytes;
  la_ssize_t last = 0;  // the callback's final answer: 0 at the end, -1 after an error
  std::error_code error;
};

Drained drain(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  GzipFileSource source(file.get());
  Drained drained;
  if (!source.initialized()) return drained;
  for (;;) {
    const void* buffer = nullptr;
    drained.last = GzipFileSource::read_callback(nullptr, &source, &buffer);
    if (drained.last <= 0) break;
    drained.bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(drained.last));
  }
  drained.error = source.error();
  return drained;
}

struct InflateCase {
  std::string label;
  std::string file;       // the gzip file's content
  std::string expected;   // what the callback hands out (a prefix of it after an error)
  std::error_code error;  // empty: the stream ends cleanly
};

class InflateCases : public ArchiveTest, public ::testing::WithParamInterface<InflateCase> {};

TEST_P(InflateCases, HandsOutTheFirstMemberInOrder) {
  const InflateCase& param = GetParam();
  write_bytes(archive_path(), param.file);
  Drained drained = drain(archive_path());
  EXPECT_EQ(drained.error, param.error) << drained.error.message();
  if (param.error) {
    EXPECT_EQ(drained.last, -1);
    EXPECT_LE(drained.bytes.size(), param.expected.size());
    EXPECT_EQ(drained.bytes, param.expected.substr(0, drained.bytes.size()));
  } else {
    EXPECT_EQ(drained.last, 0);
    EXPECT_EQ(drained.bytes.size(), param.expected.size());
    EXPECT_TRUE(drained.bytes == param.expected);  // megabytes: no dump of both on failure
  }
}

const std::string kLarge = varied_text(5u << 20);
const std::string kLargeGzip = gzip(kLarge);

INSTANTIATE_TEST_SUITE_P(
    Archive, InflateCases,
    ::testing::Values(InflateCase{"many_buffers", kLargeGzip, kLarge, {}},
                      InflateCase{"empty_stream", gzip(""), "", {}},
                      InflateCase{"second_member_ignored", gzip("first") + gzip("second"), "first", {}},
                      InflateCase{"garbage_after_member_ignored", gzip("first") + "garbage", "first", {}},
                      InflateCase{"truncated", kLargeGzip.substr(0, kLargeGzip.size() / 2), kLarge,
                                  make_error_code(ArchiveErrc::damaged_gzip)},
                      InflateCase{"corrupt_length_trailer",
                                  [] {
                                    std::string bytes = gzip("hello");
                                    bytes[bytes.size() - 2] ^= 0x55;
                                    return bytes;
                                  }(),
                                  "hello", make_error_code(ArchiveErrc::damaged_gzip)},
                      InflateCase{"not_gzip", "plain text, not compressed", "",
                                  make_error_code(ArchiveErrc::damaged_gzip)}),
    [](const auto& info) { return info.param.label; });

// A reader that stops after the first buffer must not leave the inflater waiting for ever.
TEST_F(ArchiveTest, InflaterStopsWhenTheReaderLeavesEarly) {
  write_bytes(archive_path(), kLargeGzip);
  FileDescriptor file(::open(archive_path().c_str(), O_RDONLY | O_CLOEXEC));
  {
    GzipFileSource source(file.get());
    ASSERT_TRUE(source.initialized());
    const void* buffer = nullptr;
    EXPECT_GT(GzipFileSource::read_callback(nullptr, &source, &buffer), 0);
  }  // joins the thread: a hang here fails by the test's timeout
}

// Through the whole extraction.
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

TEST_F(ArchiveTest, ReadsOnlyTheFirstGzipMember) {
  std::string first = gzip(ustar({{"first", '0', "hi"}}));
  std::string second = gzip(ustar({{"second", '0', "hi"}}));
  ASSERT_TRUE(extract_bytes(first + second).has_value());
  EXPECT_EQ(describe_tree(dest()), (std::map<std::string, std::string>{{"first", "file 420 " + kCrcHi}}));
  // Garbage after the first member is not read either.
  ASSERT_TRUE(extract_bytes(first + "garbage").has_value());
}

}  // namespace
}  // namespace pelk
