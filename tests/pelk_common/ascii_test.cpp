#include "pelk_common/ascii.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace pelk {
namespace {

// Each text is compared from a heap block of exactly its size, so that a read past its end shows
// in the sanitizer build.
struct ExactCopy {
  explicit ExactCopy(std::string_view text) : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
    std::memcpy(bytes.get(), text.data(), text.size());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

TEST(AsciiTest, CaseInsensitiveComparisons) {
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  };
  const Case cases[] = {
      {"application/Json", "application/json", true, true},
      {"100-CONTINUE", "100-continue", true, true},
      {"Bearer abc", "bearer", false, true},
      {"bytes=0-1", "BYTES=", false, true},
      {"json", "jsox", false, false},
      {"js", "json", false, false},
      {"", "", true, true},
      {"\xc3\x89", "\xc3\xa9", false, false},  // only ASCII letters fold
      {"[", "{", false, false},                // 0x5B and 0x7B differ by 0x20 but are not letters
  };
  for (const Case& c : cases) {
    ExactCopy a(c.a), b(c.b);
    EXPECT_EQ(equals_ignoring_case(a.view(), b.view()), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(starts_with_ignoring_case(a.view(), b.view()), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace pelk
