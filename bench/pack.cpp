// The pack of a pull without the server: walks DIRECTORY and writes its .tar.gz to OUTPUT
// (/dev/null to measure the packing alone), on THREADS deflate threads (0 or absent: one per core).
// Usage: pelk-bench-pack DIRECTORY OUTPUT [THREADS]

#include "archive/pack.h"
#include "pelk_common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIRECTORY OUTPUT [THREADS]\n", argv[0]);
    return 2;
  }
  pelk::FileDescriptor output(::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!output.valid()) {
    std::perror(argv[2]);
    return 1;
  }
  pelk::PackOptions options;
  if (argc == 4) options.threads = static_cast<unsigned>(std::atoi(argv[3]));
  auto write_all = [&output](const char* data, std::size_t size) -> std::error_code {
    while (size > 0) {
      ssize_t written = ::write(output.get(), data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return {errno, std::system_category()};
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  };
  if (auto error = pelk::pack_directory(argv[1], write_all, options)) {
    std::fprintf(stderr, "pack failed: %s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
