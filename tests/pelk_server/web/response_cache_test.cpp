#include "pages/page_cache.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace pelk {
namespace {

using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::now();

FileStamp stamp(std::uint64_t inode, std::chrono::system_clock::time_point changed = kNow - 10s) {
  FileStamp made;
  made.inode = inode;
  made.changed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch()).count();
  return made;
}

web::Response page_of(std::size_t size, char fill) {
  web::Response page;
  page.body.assign(size, fill);
  page.headers.set(web::http::field::content_encoding, "gzip");
  return page;
}

TEST(PageCache, KeepsPagesForTheSameFileOnly) {
  PageCache cache(1000);
  cache.keep("a", stamp(1), {}, kNow, KeptPage{page_of(100, 'a'), {}});
  auto found = cache.find("a", stamp(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->page.body, std::string(100, 'a'));
  EXPECT_EQ(found->page.headers[web::http::field::content_encoding], "gzip");
  EXPECT_FALSE(cache.find("b", stamp(1)));
  EXPECT_FALSE(cache.find("a", stamp(2)));  // another file under the same key: dropped
  EXPECT_FALSE(cache.find("a", stamp(1)));

  // Changed within two seconds of the reading: a change in the same tick could hide behind it.
  cache.keep("fresh", stamp(3, kNow - 1s), {}, kNow, KeptPage{page_of(10, 'f'), {}});
  EXPECT_FALSE(cache.find("fresh", stamp(3, kNow - 1s)));
  cache.keep("huge", stamp(4), {}, kNow, KeptPage{page_of(1001, 'h'), {}});
  EXPECT_FALSE(cache.find("huge", stamp(4)));
}

TEST(PageCache, TheLeastRecentlyUsedPagesMakeRoom) {
  PageCache cache(300);
  cache.keep("a", stamp(1), {}, kNow, KeptPage{page_of(100, 'a'), {}});
  cache.keep("b", stamp(2), {}, kNow, KeptPage{page_of(100, 'b'), {}});
  cache.keep("c", stamp(3), {}, kNow, KeptPage{page_of(100, 'c'), {}});
  EXPECT_TRUE(cache.find("a", stamp(1)));  // now the most recent
  cache.keep("d", stamp(4), {}, kNow, KeptPage{page_of(150, 'd'), {}});
  EXPECT_TRUE(cache.find("a", stamp(1)));
  EXPECT_FALSE(cache.find("b", stamp(2)));
  EXPECT_FALSE(cache.find("c", stamp(3)));
  EXPECT_TRUE(cache.find("d", stamp(4)));

  cache.keep("a", stamp(5), {}, kNow, KeptPage{page_of(50, 'A'), {}});  // replaced, its bytes counted once
  cache.keep("e", stamp(6), {}, kNow, KeptPage{page_of(100, 'e'), {}});
  EXPECT_EQ(cache.find("a", stamp(5))->page.body, std::string(50, 'A'));
  EXPECT_TRUE(cache.find("d", stamp(4)));
  EXPECT_TRUE(cache.find("e", stamp(6)));
}

TEST(PageCache, APageGoesWhenOneOfItsSourcesChanges) {
  test::TempDir dir;
  const std::string path = (dir.path() / "Package.toml").string();
  std::ofstream(path) << "id = \"one\"\n";
  auto source_now = [&] {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return PageSource{path, FileStamp::of(status)};
  };
  const auto later = std::chrono::system_clock::now() + 10s;  // the file counts as settled then
  PageCache cache(1000);
  cache.keep("p", stamp(1), {source_now()}, later, KeptPage{page_of(10, 'p'), "label"});
  auto found = cache.find("p", stamp(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label, "label");

  std::ofstream(path) << "id = \"two, longer\"\n";
  EXPECT_FALSE(cache.find("p", stamp(1)));
  cache.keep("p", stamp(1), {source_now()}, later, KeptPage{page_of(10, 'p'), {}});
  EXPECT_TRUE(cache.find("p", stamp(1)));
  std::filesystem::remove(path);
  EXPECT_FALSE(cache.find("p", stamp(1)));  // a source that is gone
}

}  // namespace
}  // namespace pelk
