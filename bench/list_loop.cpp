// The floor for the package list: lists DATA/repos and reads and parses every
// repo/Pelk.toml, the same file work the page does, without HTTP or rendering.
// Usage: pelk-bench-list-loop DATA_DIR PASSES  -> prints milliseconds per pass.

#include "pelk_common/config.h"
#include "pelk_common/files.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR PASSES\n", argv[0]);
    return 2;
  }
  const std::string repos = std::string(argv[1]) + "/repos";
  const int passes = std::atoi(argv[2]);
  std::size_t parsed = 0;
  auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    pelk::DirectoryHandle listing(::opendir(repos.c_str()));
    if (!listing) return 1;
    while (dirent* entry = ::readdir(listing.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string config = repos + "/" + name + "/repo/Pelk.toml";
      struct stat status{};
      if (::stat(config.c_str(), &status) != 0) continue;
      auto text = pelk::read_whole_file(config);
      if (!text) return 1;
      if (pelk::parse_pelk_config(*text)) ++parsed;
    }
  }
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::printf("%.3f\n", elapsed.count() / passes);
  return parsed > 0 ? 0 : 1;
}
