#pragma once
// Markdown READMEs as safe HTML, with bounded work: md4c parses (linear on every known
// pathological input, see bench/README.md) with GitHub's tables, strikethrough, autolinks and task
// lists; our renderer writes the HTML. Raw HTML is shown as text; a link or image whose URL names
// a scheme other than http, https or mailto (javascript:, vbscript:, data:, ...) loses its URL;
// relative targets point into the package's file browser and raw files; headings get ids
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

// The HTML of `markdown`, with relative link targets below `link_base` and relative image
// sources below `image_base` (both end in "/"); or why it was not rendered.
[[nodiscard]] std::expected<std::string, MarkdownRefusal> markdown_to_safe_html(
    std::string_view markdown, std::string_view link_base, std::string_view image_base,
    const MarkdownLimits& limits = {});

}  // namespace pelk
