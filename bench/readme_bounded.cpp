// Renders each Markdown file named on the command line as the package page does
// (pages/readme_markdown.h, with its bounds) and prints per file the best of three times in
// milliseconds, the HTML size, and the refusal when the README would be shown as text.

#include "pages/readme_markdown.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string markdown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e300;
    std::string outcome;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto html = pelk::markdown_to_safe_html(markdown, pelk::MarkdownPlacement{"/packages/p/files/", "/packages/p/raw/", ""});
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (ms < best) best = ms;
      outcome = html ? std::to_string(html->size()) : "text: " + std::string(pelk::refusal_text(html.error()));
    }
    std::printf("pelk\t%s\t%zu\t%.2f\t%s\n", argv[i], markdown.size(), best, outcome.c_str());
  }
}
