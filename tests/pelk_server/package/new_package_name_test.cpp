/*
 * Tests the stricter check applied to names of new packages, together with the character
 * classification for control and format characters. The first test probes that classification by
 * code point, and the second runs whole names through the check and looks at the refusal text.
 */
#include "package/new_package_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pelk_common/utf8.h"

namespace pelk {
namespace {

using ::testing::HasSubstr;

// The edges of every range of Cc and Cf, and their neighbours outside.
TEST(NewPackageName, ControlAndFormatCharactersAreExactlyCategoriesCcAndCf) {
  // Both ends of a range are listed here and their neighbours below: 0x200B and 0x200F are inside,
  // 0x200A and 0x2010 outside. 0x2065 is a gap between two ranges.
  for (char32_t inside : {0x00u, 0x1Fu, 0x7Fu, 0x9Fu, 0xADu, 0x600u, 0x605u, 0x61Cu, 0x6DDu, 0x70Fu, 0x890u,
                          0x8E2u, 0x180Eu, 0x200Bu, 0x200Fu, 0x202Au, 0x202Eu, 0x2060u, 0x2064u, 0x2066u, 0x206Fu,
                          0xFEFFu, 0xFFF9u, 0xFFFBu, 0x110BDu, 0x110CDu, 0x13430u, 0x1343Fu, 0x1BCA0u, 0x1D173u,
                          0x1D17Au, 0xE0001u, 0xE0020u, 0xE007Fu}) {
    EXPECT_TRUE(is_control_or_format_character(inside)) << std::hex << static_cast<unsigned>(inside);
  }
  for (char32_t outside : {0x20u, 0x7Eu, 0xA0u, 0xACu, 0xAEu, 0x606u, 0x200Au, 0x2010u, 0x2029u, 0x202Fu, 0x2065u,
                           0x2070u, 0xFEFEu, 0xFFFCu, 0xFFFDu, 0x13440u, 0xE0000u, 0xE0002u, 0xE0080u, 0x10FFFFu,
                           static_cast<unsigned>(U'é'), static_cast<unsigned>(U'日')}) {
    EXPECT_FALSE(is_control_or_format_character(outside)) << std::hex << static_cast<unsigned>(outside);
  }
}

TEST(NewPackageName, RefusalsSayWhyAndEverythingElsePasses) {
  struct Case {
    std::string name;
    std::string says;  // empty: allowed
  };
  // The length limit counts bytes, with 255 the last to pass. Positions are byte offsets from 0,
  // so the character after "x" is reported at byte 1.
  const std::vector<Case> cases = {
      {"alpha", ""},
      {"a.b-c_d", ""},
      {"caf\xC3\xA9", ""},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
      {"   ", ""},
      {"...x", "cannot begin with \".\""},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "it is 256 bytes long"},
      {"-", "cannot begin with \"-\""},
      {std::string("a\tb"), "U+0009 at byte 1"},
      {std::string("a\nb"), "U+000A at byte 1"},
      {std::string("a\x1b[31m"), "U+001B"},
      {"x\xE2\x80\xAE", "U+202E at byte 1"},
      {"\xE2\x80\x8F", "U+200F at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_new_package_name(c.name);
    if (c.says.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error(), HasSubstr(c.says));
      // The message must remain valid UTF-8 even when the refused name holds control characters.
      EXPECT_TRUE(is_valid_utf8(checked.error()));
      EXPECT_THAT(checked.error(), ::testing::StartsWith("Invalid repository name: "));
    }
  }
}

}  // namespace
}  // namespace pelk
