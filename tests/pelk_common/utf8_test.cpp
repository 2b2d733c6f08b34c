#include "pelk_common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pelk {
namespace {

TEST(Utf8Test, LossyConversionReplacesEachMaximalBadSequence) {
  struct Case {
    std::string bytes;
    std::string text;
    bool valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + r + "b", false},
      {"\xC0\xAF", r + r, false},                  // overlong lead bytes are invalid one by one
      {"\xE2\x82", r, false},                      // truncated sequence: one replacement
      {"\xE2\x82x", r + "x", false},
      {"\xED\xA0\x80", r + r + r, false},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
      {"\xF0\x9F\x98", r, false},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.bytes)));
  }
}

}  // namespace
}  // namespace pelk
