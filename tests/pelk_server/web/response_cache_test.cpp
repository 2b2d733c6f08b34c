/*
 * Checks a byte-bounded response cache whose entries are valid only while the stamps of the files
 * behind them still match. The helpers build stamps, read marks and bodies of known size, so each
 * test can set the bound to the exact byte. A test keeps a response under a key with a file stamp,
 * its sources and the mark of when reading began, then looks it up through find, which compares
 * stamps, or find_recent, which relies on a recent confirmation. Eviction, changed sources, the
 * recheck period and forget are each covered on caches of their own.
 */
#include "web/response_cache.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace pelk::web {
namespace {

using namespace std::chrono_literals;

// Fixed once, so that two calls of stamp(1) give equal stamps; a fresh clock reading per call
// would make every lookup miss.
const auto kNow = std::chrono::system_clock::now();

// A reading that began at `time`, before any forget.
ReadMark read_at(std::chrono::system_clock::time_point time) {
  // The steady time is the real present whatever `time` says, so a recheck period starts now. The
  // 0 suits only caches on which forget was not called; after a forget, take the mark from
  // mark_read.
  return ReadMark{time, std::chrono::steady_clock::now(), 0};
}

// By default the change lies 10 s before kNow, well outside the two seconds in which a file read
// at kNow is too fresh to keep.
FileStamp stamp(std::uint64_t inode, std::chrono::system_clock::time_point changed = kNow - 10s) {
  FileStamp made;
  made.inode = inode;
  made.changed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch()).count();
  return made;
}

KeptResponse response_of(std::size_t size, char fill) {
  KeptResponse kept;
  kept.response.body.assign(size, fill);
  kept.response.headers.set(http::field::content_encoding, "gzip");
  return kept;
}

// What one response of `size` body bytes under a one-letter key counts against the bound.
std::size_t footprint_of(std::size_t size) { return ResponseCache::footprint("k", {}, response_of(size, 'k')); }

TEST(ResponseCache, KeepsResponsesForTheSameFileOnly) {
  ResponseCache cache(footprint_of(1000));
  cache.keep("a", stamp(1), {}, read_at(kNow), response_of(100, 'a'));
  auto found = cache.find("a", stamp(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->response.body, std::string(100, 'a'));
  EXPECT_EQ(found->response.headers[http::field::content_encoding], "gzip");
  EXPECT_FALSE(cache.find("b", stamp(1)));
  EXPECT_FALSE(cache.find("a", stamp(2)));  // another file under the same key: dropped
  EXPECT_FALSE(cache.find("a", stamp(1)));

  // Changed within two seconds of the reading: a change in the same tick could hide behind it.
  cache.keep("fresh", stamp(3, kNow - 1s), {}, read_at(kNow), response_of(10, 'f'));
  EXPECT_FALSE(cache.find("fresh", stamp(3, kNow - 1s)));
  // Over the bound even in an empty cache: one body byte more than the 1000 allowed for, plus a
  // key three letters longer.
  cache.keep("huge", stamp(4), {}, read_at(kNow), response_of(1001, 'h'));
  EXPECT_FALSE(cache.find("huge", stamp(4)));
}

TEST(ResponseCache, TheFootprintCountsMoreThanTheBody) {
  const KeptResponse kept = response_of(100, 'x');
  const std::size_t bare = ResponseCache::footprint("k", {}, kept);
  // Body and header value alone make 104 bytes; the strict comparison demands that something is
  // counted on top.
  EXPECT_GT(bare, 100u + std::string_view("gzip").size());
  EXPECT_EQ(ResponseCache::footprint("key", {}, kept), bare + 2 * 2);  // the key is held twice
  const std::vector<ResponseSource> sources = {{"/data/repos/p/Package.toml", {}}};
  EXPECT_GT(ResponseCache::footprint("k", sources, kept), bare + sources[0].path.size());
}

TEST(ResponseCache, TheLeastRecentlyUsedResponsesMakeRoom) {
  const std::size_t overhead = footprint_of(0);
  // Room for exactly three one-letter entries of 100 bytes each, so the next one must push
  // something out.
  ResponseCache cache(3 * overhead + 300);
  cache.keep("a", stamp(1), {}, read_at(kNow), response_of(100, 'a'));
  cache.keep("b", stamp(2), {}, read_at(kNow), response_of(100, 'b'));
  cache.keep("c", stamp(3), {}, read_at(kNow), response_of(100, 'c'));
  EXPECT_TRUE(cache.find("a", stamp(1)));  // now the most recent
  // With a, b and c kept, d needs 50 bytes more than one eviction frees: dropping b leaves 3
  // overheads + 350, so c, the next oldest, goes too.
  cache.keep("d", stamp(4), {}, read_at(kNow), response_of(150, 'd'));
  EXPECT_TRUE(cache.find("a", stamp(1)));
  EXPECT_FALSE(cache.find("b", stamp(2)));
  EXPECT_FALSE(cache.find("c", stamp(3)));
  EXPECT_TRUE(cache.find("d", stamp(4)));

  cache.keep("a", stamp(5), {}, read_at(kNow), response_of(50, 'A'));  // replaced, its bytes counted once
  // Fits to the byte: 50 + 150 + 100 = 300 with three overheads. Were the old 100 bytes of a still
  // counted, d would be evicted here.
  cache.keep("e", stamp(6), {}, read_at(kNow), response_of(100, 'e'));
  EXPECT_EQ(cache.find("a", stamp(5))->response.body, std::string(50, 'A'));
  EXPECT_TRUE(cache.find("d", stamp(4)));
  EXPECT_TRUE(cache.find("e", stamp(6)));
}

TEST(ResponseCache, AResponseGoesWhenOneOfItsSourcesChanges) {
  test::TempDir dir;
  const std::string path = (dir.path() / "Package.toml").string();
  std::ofstream(path) << "id = \"one\"\n";
  // Stats the file anew on each call, so a source carries the stamp of that moment. EXPECT is used
  // because a fatal ASSERT cannot return from a lambda that yields a value.
  auto source_now = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return ResponseSource{path, FileStamp::of(status)};
  };
  const auto later = std::chrono::system_clock::now() + 10s;  // the file counts as settled then
  ResponseCache cache(footprint_of(1000));
  KeptResponse labelled = response_of(10, 'p');
  labelled.label = "label";
  cache.keep("p", stamp(1), {source_now()}, read_at(later), labelled);
  auto found = cache.find("p", stamp(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "label");

  // Rewritten in place with a longer text (19 bytes instead of 11), so the size differs as well as
  // the times. The response's own stamp stays the same: only the source can cause the miss.
  std::ofstream(path) << "id = \"two, longer\"\n";
  EXPECT_FALSE(cache.find("p", stamp(1)));
  cache.keep("p", stamp(1), {source_now()}, read_at(later), response_of(10, 'p'));
  EXPECT_TRUE(cache.find("p", stamp(1)));
  std::filesystem::remove(path);
  EXPECT_FALSE(cache.find("p", stamp(1)));  // a source that is gone
}

TEST(ResponseCache, ARecentlyConfirmedResponseAnswersWithoutALookAtItsFiles) {
  test::TempDir dir;
  const std::string path = (dir.path() / "Pelk.toml").string();
  std::ofstream(path) << "name = \"p\"\n";
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const std::vector<ResponseSource> sources = {{path, FileStamp::of(status)}};
  const auto later = std::chrono::system_clock::now() + 10s;

  ResponseCache every_use(footprint_of(1000));
  every_use.keep("p", stamp(1), sources, read_at(later), response_of(10, 'p'));
  EXPECT_FALSE(every_use.find_recent("p"));  // no recheck period: always a look
  EXPECT_TRUE(every_use.find("p", stamp(1)));

  // An hour far outlasts the test, so the period never runs out by itself.
  ResponseCache periodic(footprint_of(1000), std::chrono::hours(1));
  periodic.keep("p", stamp(1), sources, read_at(later), response_of(10, 'p'));
  EXPECT_FALSE(periodic.find_recent("q"));
  std::filesystem::remove(path);
  EXPECT_TRUE(periodic.find_recent("p"));  // within the period nothing is looked at
  EXPECT_FALSE(periodic.find("p", stamp(1)));  // a look finds the source gone and drops it
  EXPECT_FALSE(periodic.find_recent("p"));

  // The file is created again, so its stamp must be taken again; the one in `sources` belongs to
  // the removed file.
  std::ofstream(path) << "name = \"p\"\n";
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const std::vector<ResponseSource> renewed = {{path, FileStamp::of(status)}};
  ReadMark long_ago = read_at(later);
  // Only the steady time moves back; `time` stays at `later`, so the file still counts as settled
  // and the response is kept.
  long_ago.steady -= std::chrono::hours(2);  // read more than a period ago: a look is due
  periodic.keep("p", stamp(1), renewed, long_ago, response_of(10, 'p'));
  // A miss here leaves the response in place, unlike a failed find: the next lookup still gets it.
  EXPECT_FALSE(periodic.find_recent("p"));
  EXPECT_TRUE(periodic.find("p", stamp(1)));  // the look confirms it ...
  EXPECT_TRUE(periodic.find_recent("p"));     // ... for another period
}

TEST(ResponseCache, AForgetRefusesWhatWasReadBeforeIt) {
  ResponseCache cache(footprint_of(1000), std::chrono::hours(1));
  auto mark_later = [&] {
    ReadMark mark = cache.mark_read();
    mark.time += 10s;  // the stamps count as settled
    return mark;
  };
  // Taken before the forget and used again after it. Its stamp and time remain acceptable, so the
  // second keep can be refused only because of the forget.
  const ReadMark before = mark_later();
  cache.keep("p", stamp(1), {}, before, response_of(10, 'p'));
  ASSERT_TRUE(cache.find_recent("p"));

  cache.forget("p");
  EXPECT_FALSE(cache.find_recent("p"));
  EXPECT_FALSE(cache.find("p", stamp(1)));
  cache.keep("p", stamp(1), {}, before, response_of(10, 'o'));  // read before the forget: stale
  EXPECT_FALSE(cache.find("p", stamp(1)));
  // This mark is taken after the forget, so the response is accepted; the fill letter shows it is
  // this one and not the refused 'o'.
  cache.keep("p", stamp(2), {}, mark_later(), response_of(10, 'n'));
  EXPECT_EQ(cache.find_recent("p")->response.body, std::string(10, 'n'));
}

}  // namespace
}  // namespace pelk::web
