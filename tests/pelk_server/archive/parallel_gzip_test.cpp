#include "archive/parallel_gzip.h"

#include "pelk_server/archive/archive_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace pelk {
namespace {

using namespace test;

// Text-like input: words from a small vocabulary with a few random bytes, so that deflate finds
// matches, also across block boundaries.
std::string sample_input(std::size_t size, unsigned seed = 7) {
  static const std::vector<std::string> words = {"archive ", "snapshot ", "member ", "deflate ", "block\n",
                                                 "pelk ",    "tree ",     "0x1f8b ", "{ }\n",     "header "};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    if (random() % 16 == 0) {
      text += static_cast<char>(random());
    } else {
      text += words[random() % words.size()];
    }
  }
  text.resize(size);
  return text;
}

struct Compressed {
  std::string bytes;
  std::error_code error;
};

// Compresses `input`, appended in pieces of `chunk` bytes (0: one call).
Compressed compress(const std::string& input, unsigned threads, std::size_t block_size, std::size_t chunk) {
  Compressed result;
  ParallelGzipWriter gzip(
      [&result](const char* data, std::size_t size) {
        result.bytes.append(data, size);
        return std::error_code{};
      },
      threads, nullptr, block_size);
  if (chunk == 0) chunk = std::max<std::size_t>(input.size(), 1);
  for (std::size_t at = 0; at < input.size() && !result.error; at += chunk) {
    result.error = gzip.append(input.data() + at, std::min(chunk, input.size() - at));
  }
  if (!result.error) result.error = gzip.finish();
  return result;
}

struct SizeCase {
  std::size_t block_size;
  std::size_t input_size;
};

class GzipBlocks : public ::testing::TestWithParam<SizeCase> {};

// The bytes depend on the input and the block size only: not on the threads, nor on how the input
// was cut into append() calls. GNU gzip checks and inflates them.
TEST_P(GzipBlocks, SameBytesForAnyThreadsAndAppendsAndGzipReadsThem) {
  const auto [block_size, input_size] = GetParam();
  const std::string input = sample_input(input_size);
  const Compressed reference = compress(input, 1, block_size, 0);
  ASSERT_FALSE(reference.error) << reference.error.message();
  EXPECT_EQ(gunzip(reference.bytes), input);
  for (unsigned threads : {1u, 2u, 8u}) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{4093}, block_size, block_size + 1}) {
      if (chunk == 1 && input_size > 100'000) continue;  // a byte at a time is slow, and shown on the smaller inputs
      Compressed other = compress(input, threads, block_size, chunk);
      ASSERT_FALSE(other.error) << other.error.message();
      EXPECT_TRUE(other.bytes == reference.bytes) << threads << " threads, appends of " << chunk;
    }
  }
  TempDir tmp;
  write_bytes(tmp.path() / "x.gz", reference.bytes);
  EXPECT_EQ(run("gzip -t '" + (tmp.path() / "x.gz").string() + "'"), 0);
  EXPECT_TRUE(run_output("gzip -dc '" + (tmp.path() / "x.gz").string() + "'") == input);
}

INSTANTIATE_TEST_SUITE_P(Archive, GzipBlocks,
                         ::testing::Values(SizeCase{65536, 0}, SizeCase{65536, 1}, SizeCase{65536, 65536},
                                           SizeCase{65536, 65537}, SizeCase{65536, 9 * 65536 + 123},
                                           // blocks smaller than the dictionary: it spans several
                                           SizeCase{1000, 1000}, SizeCase{1000, 1001}, SizeCase{1000, 70'001},
                                           SizeCase{ParallelGzipWriter::kDefaultBlockSize, 3'000'000}),
                         [](const auto& info) {
                           return "block_" + std::to_string(info.param.block_size) + "_input_" +
                                  std::to_string(info.param.input_size);
                         });

// Each block may refer to the 32 KiB before it: a random 16 KiB repeated compresses to about one
// copy of it, where blocks deflated without that dictionary would each store it again.
TEST(ParallelGzip, BlocksReferToTheInputBeforeThem) {
  std::string period(16 * 1024, '\0');
  std::mt19937 random(3);
  for (auto& byte : period) byte = static_cast<char>(random());
  std::string input;
  for (int i = 0; i < 64; ++i) input += period;
  Compressed result = compress(input, 2, 64 * 1024, 0);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(gunzip(result.bytes), input);
  EXPECT_LT(result.bytes.size(), period.size() + 8 * 1024);
}

// Every piece handed to the sink but the last has the fixed size.
TEST(ParallelGzip, SinkReceivesFixedPieces) {
  std::vector<std::size_t> sizes;
  ParallelGzipWriter gzip(
      [&sizes](const char*, std::size_t size) {
        sizes.push_back(size);
        return std::error_code{};
      },
      2, nullptr, 32 * 1024);
  std::string input = sample_input(2'000'000);
  ASSERT_FALSE(gzip.append(input.data(), input.size()));
  ASSERT_FALSE(gzip.finish());
  ASSERT_GE(sizes.size(), 2u);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], ParallelGzipWriter::kOutputPieceSize) << i;
  }
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LE(sizes.back(), ParallelGzipWriter::kOutputPieceSize);
}

// How the writer is stopped: the sink fails, or the stop flag is set before or while it writes.
enum class Stop { sink_fails_on_third_piece, flag_set_before, flag_set_by_first_piece };

class GzipStops : public ::testing::TestWithParam<std::tuple<Stop, unsigned>> {};

// The first error is returned by the call that meets it and every call after it; the sink is not
// called again, and the writer is destroyed with its blocks still queued.
TEST_P(GzipStops, StopsWritingAndKeepsTheFirstError) {
  const auto [how, threads] = GetParam();
  std::atomic<bool> stop{how == Stop::flag_set_before};
  int calls = 0;
  int calls_after_stop = 0;
  bool stopped = how == Stop::flag_set_before;
  const std::error_code sink_error(ECONNRESET, std::system_category());
  std::error_code expected = how == Stop::sink_fails_on_third_piece ? sink_error
                                                                    : std::make_error_code(std::errc::operation_canceled);
  std::mt19937 random(11);
  std::string random_block(1 << 20, '\0');
  for (auto& byte : random_block) byte = static_cast<char>(random());  // incompressible: many pieces
  std::error_code error;
  {
    ParallelGzipWriter gzip(
        [&](const char*, std::size_t) -> std::error_code {
          ++calls;
          if (stopped) ++calls_after_stop;
          if (how == Stop::flag_set_by_first_piece) {
            stop = true;
            stopped = true;
          }
          if (how == Stop::sink_fails_on_third_piece && calls == 3) {
            stopped = true;
            return sink_error;
          }
          return {};
        },
        threads, &stop, 64 * 1024);
    for (int i = 0; i < 32 && !error; ++i) error = gzip.append(random_block.data(), random_block.size());
    EXPECT_EQ(error, expected);
    EXPECT_EQ(gzip.append("x", 1), expected);
    EXPECT_EQ(gzip.finish(), expected);
  }
  EXPECT_EQ(calls_after_stop, 0);
  EXPECT_EQ(calls, how == Stop::sink_fails_on_third_piece ? 3 : how == Stop::flag_set_by_first_piece ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Archive, GzipStops,
                         ::testing::Combine(::testing::Values(Stop::sink_fails_on_third_piece, Stop::flag_set_before,
                                                              Stop::flag_set_by_first_piece),
                                            ::testing::Values(1u, 8u)));

// Destroyed without finish() in each state it can be left in, the writer stops its threads and
// writes nothing more.
TEST(ParallelGzip, DestroyedUnfinishedWritesNothing) {
  const std::string input = sample_input(3'000'000);
  for (unsigned threads : {1u, 8u}) {
    for (std::size_t appended : {std::size_t{0}, std::size_t{10}, input.size()}) {
      int calls = 0;
      {
        ParallelGzipWriter gzip(
            [&calls](const char*, std::size_t) {
              ++calls;
              return std::error_code{};
            },
            threads, nullptr, 16 * 1024);
        ASSERT_FALSE(gzip.append(input.data(), appended));
        calls = 0;
      }
      EXPECT_EQ(calls, 0) << threads << " threads, " << appended << " bytes";
    }
  }
}

}  // namespace
}  // namespace pelk
