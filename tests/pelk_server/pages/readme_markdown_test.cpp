/*
 * Feeds small Markdown documents to markdown_to_safe_html and checks the HTML, or the refusal,
 * that comes back. Every test but the link test goes through render(), which places the document
 * at the root of a package and turns either outcome into one string; the link test calls the
 * renderer itself to place the document in a folder. The tables cover the Markdown extensions,
 * link rewriting, the removal of active content, images from other hosts and the bounds on size
 * and nesting.
 */
#include "pages/readme_markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pelk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string render(std::string_view markdown, const MarkdownLimits& limits = {}) {
  // The empty last field is the document's folder, so "./docs/g.md" resolves to
  // /packages/p/files/docs/g.md, while the image "img/l.png" takes the raw prefix instead.
  auto html = markdown_to_safe_html(markdown, MarkdownPlacement{"/packages/p/files/", "/packages/p/raw/", ""}, limits);
  // A refusal becomes text with a "refused: " prefix, so one EXPECT_EQ can check either outcome
  // and a failure shows the reason.
  return html ? *html : "refused: " + std::string(refusal_text(html.error()));
}

TEST(ReadmeMarkdown, RendersGithubExtensionsWithHeadingIds) {
  struct Case {
    std::string markdown;
    std::string html;
  };
  // Heading ids and links to them must get the same "user-content-" prefix, or "#hello-world"
  // would lead nowhere. A repeated heading gets a suffix: the second "A" is user-content-a-1.
  const std::vector<Case> cases = {
      {"# Hello, World!\n", "<h1 id=\"user-content-hello-world\">Hello, World!</h1>\n"},
      {"## A\n## A\n", "<h2 id=\"user-content-a\">A</h2>\n<h2 id=\"user-content-a-1\">A</h2>\n"},
      {"# `code` *em*\n", "<h1 id=\"user-content-code-em\"><code>code</code> <em>em</em></h1>\n"},
      {"| a | b |\n|:---|---:|\n| 1 | 2 |\n",
       "<table>\n<thead>\n<tr><th align=\"left\">a</th><th align=\"right\">b</th></tr>\n</thead>\n<tbody>\n"
       "<tr><td align=\"left\">1</td><td align=\"right\">2</td></tr>\n</tbody>\n</table>\n"},
      {"~~gone~~\n", "<p><del>gone</del></p>\n"},
      {"see https://example.com/x\n",
       "<p>see <a href=\"https://example.com/x\" rel=\"nofollow noopener noreferrer\">https://example.com/x</a></p>\n"},
      {"- [x] done\n- [ ] open\n",
       "<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" disabled checked> done</li>\n"
       "<li class=\"task-list-item\"><input type=\"checkbox\" disabled> open</li>\n</ul>\n"},
      {"```c\nint x = 1 < 2;\n```\n", "<pre><code class=\"language-c\">int x = 1 &lt; 2;\n</code></pre>\n"},
      {"[up](#hello-world)\n", "<p><a href=\"#user-content-hello-world\">up</a></p>\n"},
      {"[g](./docs/g.md) ![l](img/l.png)\n",
       "<p><a href=\"/packages/p/files/docs/g.md\">g</a> <img src=\"/packages/p/raw/img/l.png\" alt=\"l\"></p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.markdown;
}

// A Markdown file in docs/guide of the package: its links resolve from there, inside the tree.
TEST(ReadmeMarkdown, LinksResolveInsideThePackageFromTheFilesFolder) {
  struct Case {
    std::string markdown;
    std::string html;
  };
  // Each ".." removes one folder and stops at the package's root: from docs/guide,
  // "../../../../etc/a.md" uses two to reach the root, loses the other two and gives etc/a.md. In
  // the backslash case Markdown first turns each escaped pair into one backslash, which then
  // counts as a slash. A fragment gets the heading prefix for b.md, but the line range of main.c
  // is kept.
  const std::vector<Case> cases = {
      {"[a](a.md)", "<a href=\"/packages/p/files/docs/guide/a.md\">a</a>"},
      {"[a](./a.md)", "<a href=\"/packages/p/files/docs/guide/a.md\">a</a>"},
      {"[a](../a.md)", "<a href=\"/packages/p/files/docs/a.md\">a</a>"},
      {"[a](../../../../etc/a.md)", "<a href=\"/packages/p/files/etc/a.md\">a</a>"},
      {"[a](/LICENSE)", "<a href=\"/packages/p/files/LICENSE\">a</a>"},
      {"[a](/)", "<a href=\"/packages/p/files/\">a</a>"},
      // Dots and slashes as browsers also read them stay inside the package too.
      {"[a](%2e%2E/%2E./.%2e/x)", "<a href=\"/packages/p/files/x\">a</a>"},
      {"[a](..\\\\..\\\\..\\\\x)", "<a href=\"/packages/p/files/x\">a</a>"},
      {"[a](%2e/x)", "<a href=\"/packages/p/files/docs/guide/x\">a</a>"},
      {"[a](/src/../include//x.h?plain=1)", "<a href=\"/packages/p/files/include/x.h?plain=1\">a</a>"},
      {"[a](b.md#usage)", "<a href=\"/packages/p/files/docs/guide/b.md#user-content-usage\">a</a>"},
      {"[a](/src/main.c#L10-L20)", "<a href=\"/packages/p/files/src/main.c#L10-L20\">a</a>"},
      {"[a](#usage)", "<a href=\"#user-content-usage\">a</a>"},
      {"[a](//example.com/x)", "<a href=\"//example.com/x\">a</a>"},
      {"![i](img/i.png)", "<img src=\"/packages/p/raw/docs/guide/img/i.png\" alt=\"i\">"},
      {"![i](/img/i.png)", "<img src=\"/packages/p/raw/img/i.png\" alt=\"i\">"},
  };
  const MarkdownPlacement placement{"/packages/p/files/", "/packages/p/raw/", "docs/guide"};
  for (const Case& c : cases) {
    auto html = markdown_to_safe_html(c.markdown + "\n", placement);
    // Must be an ASSERT: the next line dereferences the result, which holds no HTML after a
    // refusal.
    ASSERT_TRUE(html.has_value()) << c.markdown;
    EXPECT_EQ(*html, "<p>" + c.html + "</p>\n") << c.markdown;
  }
}

TEST(ReadmeMarkdown, NothingActiveSurvives) {
  struct Case {
    std::string markdown;
    std::string html;
  };
  // Raw HTML stays as escaped text, while a link or image with a refused scheme loses its tag and
  // keeps its label. The scheme has to be judged after decoding, since "&#115;" is the letter s.
  // Quotes in an address become &quot;, so they cannot end the href attribute.
  const std::vector<Case> cases = {
      {"<script>alert(1)</script>\n", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"a <b onclick=x>b</b>\n", "<p>a &lt;b onclick=x&gt;b&lt;/b&gt;</p>\n"},
      {"[a](javascript:alert(1))\n", "<p>a</p>\n"},
      {"[a](  JaVaScRiPt:alert(1))\n", "<p>a</p>\n"},
      {"[a](java&#115;cript:alert(1))\n", "<p>a</p>\n"},
      {"[a](<java\tscript:x>)\n", "<p>a</p>\n"},
      {"[a](vbscript:x) [b](data:text/html,x) [c](file:///etc/passwd)\n", "<p>a b c</p>\n"},
      {"![a](data:image/png;base64,AAAA)\n", "<p>a</p>\n"},
      {"[a](https://e.com/\"onmouseover=\"x)\n",
       "<p><a href=\"https://e.com/&quot;onmouseover=&quot;x\" rel=\"nofollow noopener noreferrer\">a</a></p>\n"},
      {"[a](mailto:me@example.com)\n", "<p><a href=\"mailto:me@example.com\">a</a></p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.markdown;
}

TEST(ReadmeMarkdown, ImagesFromOtherHostsAreLinksNotLoads) {
  // The second address has no scheme; a browser would still load it from the other host, so it
  // must be treated like the first.
  for (const std::string source : {"https://tracker.example/p.gif", "//tracker.example/p.gif"}) {
    SCOPED_TRACE(source);
    std::string html = render("![badge](" + source + ")\n");
    EXPECT_THAT(html, Not(HasSubstr("<img")));
    EXPECT_THAT(html, HasSubstr("<a class=\"remote-image\" href=\"" + source + "\""));
    EXPECT_THAT(html, HasSubstr(">badge <span class=\"remote-host\">(image from another site)</span></a>"));
  }
}

TEST(ReadmeMarkdown, BoundsRefuseRatherThanWork) {
  // Only the two size bounds are lowered; the nesting bound keeps its default.
  MarkdownLimits small;
  small.max_input = 1000;
  small.max_output = 4000;
  struct Case {
    std::string markdown;
    std::string refused;
  };
  // The first input is one byte over 1000. The 900 quote marks fit that size, so only their depth
  // can refuse them. The 999 ampersands become 999 * 5 = 4995 bytes, over the 4000 allowed.
  const std::vector<Case> cases = {
      {std::string(1001, 'a'), "it is too large to render"},
      {std::string(40, '>') + " deep\n", "it nests quotes, lists or emphasis too deeply"},
      {std::string(900, '>'), "it nests quotes, lists or emphasis too deeply"},
      {std::string(999, '&'), "its rendering would be too large"},  // 5 bytes of HTML per byte
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.markdown, small), "refused: " + c.refused) << c.markdown.substr(0, 20);
  // Just within the bounds, the same kinds render.
  EXPECT_THAT(render(std::string(30, '>') + " deep\n", small), HasSubstr("deep"));
  // 700 ampersands give 3500 bytes plus the paragraph tags, still under 4000.
  EXPECT_THAT(render(std::string(700, '&'), small), HasSubstr("&amp;&amp;"));
}

}  // namespace
}  // namespace pelk
