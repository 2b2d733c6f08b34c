#pragma once
// Markdown READMEs as safe HTML, with bounded work: md4c parses (linear on every known
// pathological input, see bench/README.md) with GitHub's tables, strikethrough, autolinks and task
// lists; our renderer writes the HTML. Raw HTML is shown as text; a link or image whose URL names
// a scheme other than http, https or mailto (javascript:, vbscript:, data:, ...) loses its URL;
// relative and root-relative targets resolve inside the package, from the Markdown file's own
// folder, into its file browser (links) and raw files (images), never above its top; headings get ids
// ("user-content-" and a slug, as fragment links expect); images from other hosts are not loaded
// but shown as a link to the image. A README too large, nested too deeply or whose HTML would grow
// past a bound is not rendered: the caller shows its text instead.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pelk {

struct MarkdownLimits {
  std::size_t max_input = 512 * 1024;    // bytes of Markdown rendered at all
  unsigned max_block_depth = 32;         // quotes and lists inside each other
  unsigned max_span_depth = 32;          // emphasis, links and the like inside each other
  std::size_t max_output = 4 << 20;      // bytes of HTML
};

// Why a README is shown as text.
enum class MarkdownRefusal { too_large, too_deep, output_too_large, parse_failed };
std::string_view refusal_text(MarkdownRefusal refusal);  // "it is larger than 512 KiB", ...

// Where a Markdown file lives, for its relative links.
struct MarkdownPlacement {
  std::string_view files_root;  // the package's file browser, "/packages/NAME/files/"
  std::string_view raw_root;    // its raw files, "/packages/NAME/raw/"
  std::string_view folder;      // the file's folder in the tree: "" at the top, "docs/guide"
};

// The HTML of `markdown` placed at `placement`: "a.md" and "./a.md" name a file of its folder,
// "../a.md" one above it (never above the top), "/a.md" one at the top; a fragment into another
// Markdown file gets the heading ids' prefix. Or why it was not rendered.
[[nodiscard]] std::expected<std::string, MarkdownRefusal> markdown_to_safe_html(
    std::string_view markdown, const MarkdownPlacement& placement, const MarkdownLimits& limits = {});

}  // namespace pelk
