// Renders each Markdown file named on the command line with one candidate renderer (chosen when
// compiled: READMES_WITH_CMARK_GFM or READMES_WITH_MD4C, since the two libraries cannot share a
// program) in its safe form with GitHub's extensions, and prints per file the best of three
// times in milliseconds and the HTML size. The raw libraries, before any bound of ours.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#if defined(READMES_WITH_CMARK_GFM)
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <cstdlib>

static std::string render(const std::string& markdown) {
  static bool registered = (cmark_gfm_core_extensions_ensure_registered(), true);
  (void)registered;
  const int options = CMARK_OPT_SAFE;
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser, extension);
    }
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* document = cmark_parser_finish(parser);
  char* html = cmark_render_html(document, options, cmark_parser_get_syntax_extensions(parser));
  std::string out = html ? html : "";
  std::free(html);
  cmark_node_free(document);
  cmark_parser_free(parser);
  return out;
}
static const char* kName = "cmark-gfm";
#elif defined(READMES_WITH_MD4C)
#include <md4c-html.h>

static std::string render(const std::string& markdown) {
  std::string out;
  md_html(
      markdown.data(), static_cast<MD_SIZE>(markdown.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* user) { static_cast<std::string*>(user)->append(text, size); },
      &out, MD_DIALECT_GITHUB | MD_FLAG_NOHTML, 0);
  return out;
}
static const char* kName = "md4c";
#else
#error "pick a renderer"
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string markdown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e300;
    std::size_t html_size = 0;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      html_size = render(markdown).size();
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (ms < best) best = ms;
      if (ms > 5000) break;  // one run is enough to show a slow case
    }
    std::printf("%s\t%s\t%zu\t%.2f\t%zu\n", kName, argv[i], markdown.size(), best, html_size);
    std::fflush(stdout);
  }
}
