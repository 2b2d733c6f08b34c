#include "pelk_common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

struct DecodeCase {
  std::string bytes;
  DecodedCharacter maximal_subpart;
  DecodedCharacter each_byte;
};

bool same(const DecodedCharacter& a, const DecodedCharacter& b) {
  return a.code_point == b.code_point && a.length == b.length && a.well_formed == b.well_formed;
}

TEST(Utf8Test, DecodesOneCharacterUnderEitherPolicy) {
  const DecodedCharacter bad1{kReplacementCharacter, 1, false};
  const std::vector<DecodeCase> cases = {
      {"A", {0x41, 1, true}, {0x41, 1, true}},
      {std::string(1, '\0'), {0, 1, true}, {0, 1, true}},
      {"\xC3\xA9x", {0xE9, 2, true}, {0xE9, 2, true}},
      {"\xE6\x97\xA5", {0x65E5, 3, true}, {0x65E5, 3, true}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
      // Where the policies part: a sequence cut short or broken after its second byte.
      {"\xE2\x82", {kReplacementCharacter, 2, false}, bad1},
      {"\xE2\x82x", {kReplacementCharacter, 2, false}, bad1},
      {"\xF0\x9F\x98", {kReplacementCharacter, 3, false}, bad1},
      // Where they agree: the lead byte alone is already ill-formed.
      {"\xC0\xAF", bad1, bad1},
      {"\xED\xA0\x80", bad1, bad1},
      {"\xF4\x90\x80\x80", bad1, bad1},
      {"\x80", bad1, bad1},
      {"\xFF", bad1, bad1},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_TRUE(same(decode_utf8(c.bytes, 0, Utf8Replacement::maximal_subpart), c.maximal_subpart)) << c.bytes;
    EXPECT_TRUE(same(decode_utf8(c.bytes, 0, Utf8Replacement::each_byte), c.each_byte)) << c.bytes;
  }
}

TEST(Utf8Test, EncodingRoundTripsThroughTheDecoder) {
  for (char32_t code_point : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\ud7ff', U'\ue000', U'\ufffd',
                              U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string bytes;
    append_utf8(bytes, code_point);
    DecodedCharacter decoded = decode_utf8(bytes, 0, Utf8Replacement::maximal_subpart);
    EXPECT_TRUE(decoded.well_formed) << std::hex << static_cast<unsigned>(code_point);
    EXPECT_EQ(decoded.code_point, code_point);
    EXPECT_EQ(decoded.length, bytes.size());
  }
}

}  // namespace
}  // namespace pelk
