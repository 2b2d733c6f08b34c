/*
 * Checks relative_link_text, which starts from the link's directory, not the link itself: from
 * d/e/a to d/x/y it climbs once, out of e, giving "../x/y", and a link to its own directory
 * becomes ".".
 */
#include "pelk_client/link_guard.h"

#include <gtest/gtest.h>

namespace pelk::client {
namespace {

TEST(LinkGuard, RelativeLinkTextLeadsToTheSameEntryWithoutLeavingTheTree) {
  struct Case {
    const char* link;
    const char* target;
    const char* text;
  };
  const Case cases[] = {
      {"a", "b", "b"},
      {"a", "./", "."},
      {"d/a", "./", ".."},
      {"d/a", "d/b", "b"},
      {"d/e/a", "d/x/y", "../x/y"},
      {"d/e/a", "f", "../../f"},
      {"a", "d/e/f", "d/e/f"},
      {"d/a", "d", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_link_text(c.link, c.target), c.text) << c.link << " -> " << c.target;
}

}  // namespace
}  // namespace pelk::client
