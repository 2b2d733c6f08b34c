// Extraction of arbitrary bytes as a .tar.gz. An input that does not start with the gzip magic is
// taken as the tar stream itself and compressed here first, so that mutations reach the tar reader.
// Each input is extracted into a fresh "work/dest" of this process's scratch directory; afterwards
// nothing may exist beside "dest" or beside "work", what is on disk must keep within the (small)
// limits, and after a success no link in "dest" may resolve outside it. "work" is removed after
// every input.
#include "archive/extract.h"
#include "fuzz/fuzz_support.h"

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;
using pelk::fuzz::require;

constexpr pelk::ArchiveLimits kLimits{.max_total_bytes = 256 << 10, .max_members = 64, .max_path_length = 128};

std::string gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// What is on disk below `dest`, checked against the limits and, after a successful extraction,
// for links leading outside. (A failed extraction cleans nothing up: its caller removes the tree.)
void check_tree(const fs::path& dest, bool extracted) {
  const fs::path root = fs::canonical(dest);
  std::uint64_t bytes = 0;
  std::uint64_t non_directories = 0;
  std::set<std::pair<dev_t, ino_t>> files_seen;
  for (auto walk = fs::recursive_directory_iterator(dest); walk != fs::recursive_directory_iterator(); ++walk) {
    const fs::path& path = walk->path();
    std::string relative = path.lexically_relative(dest).generic_string();
    require(relative.size() <= kLimits.max_path_length, "no path longer than the limit", relative);
    struct stat status {};
    require(::lstat(path.c_str(), &status) == 0, "an entry can be looked at", relative);
    if (S_ISDIR(status.st_mode)) continue;
    ++non_directories;
    if (S_ISREG(status.st_mode) && files_seen.emplace(status.st_dev, status.st_ino).second) {
      bytes += static_cast<std::uint64_t>(status.st_size);
    }
    if (S_ISLNK(status.st_mode)) {
      if (!extracted) continue;
      std::error_code ec;
      fs::path resolved = fs::weakly_canonical(path, ec);
      if (ec) continue;  // a loop leads nowhere
      auto [end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
      require(end == root.end(), "a link resolves inside the destination", relative + " -> " + resolved.string());
    } else {
      require(S_ISREG(status.st_mode), "only files, directories and links are made", relative);
    }
  }
  require(bytes <= kLimits.max_total_bytes, "no more bytes than the limit");
  require(non_directories <= kLimits.max_members, "no more members than the limit");
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // A directory extracted without write or search permission: open it up, then remove again.
  for (auto walk = fs::recursive_directory_iterator(path, ec); !ec && walk != fs::recursive_directory_iterator();
       walk.increment(ec)) {
    if (walk->is_directory() && !walk->is_symlink()) ::chmod(walk->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view input = fuzz::as_text(data, size);
  const fs::path& scratch = fuzz::scratch_dir();
  const fs::path archive = scratch / "archive.tar.gz";
  const fs::path work = scratch / "work";
  const fs::path dest = work / "dest";
  {
    std::string bytes = input.starts_with("\x1f\x8b") ? std::string(input) : gzip(input);
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::create_directories(dest);

  auto extracted = extract_tarball(archive.string(), dest.string(), kLimits);
  require(names_in(work) == std::set<std::string>{"dest"}, "nothing made beside the destination");
  require(names_in(scratch) == std::set<std::string>{"archive.tar.gz", "work"}, "nothing made beside work");
  check_tree(dest, extracted.has_value());
  if (extracted) {
    for (const std::string& link : extracted->symbolic_links) {
      require(fs::is_symlink(dest / link), "a reported link is a link in the destination", link);
    }
  }
  remove_tree(work);
  return 0;
}
