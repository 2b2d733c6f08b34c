#include "server/snapshot_tree.h"

#include "support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace pelk::test {
namespace fs = std::filesystem;

TreeEntry file_entry(std::string bytes) { return {TreeEntry::Kind::file, std::move(bytes)}; }
TreeEntry symlink_entry(std::string target) { return {TreeEntry::Kind::symlink, std::move(target)}; }
TreeEntry directory_entry() { return {TreeEntry::Kind::directory, {}}; }

std::string random_bytes(std::uint64_t seed, std::size_t size) {
  // splitmix64: fast, and gzip finds nothing to compress in it.
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t at = 0; at < size; at += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(bytes.data() + at, &z, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

Tree with_parent_directories(const Tree& tree) {
  Tree full = tree;
  for (const auto& [path, entry] : tree) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      full.emplace(path.substr(0, slash), directory_entry());
    }
  }
  return full;
}

bool same_tree(const Tree& a, const Tree& b) { return with_parent_directories(a) == with_parent_directories(b); }

std::string describe_difference(const Tree& expected, const Tree& actual) {
  const Tree want = with_parent_directories(expected);
  const Tree got = with_parent_directories(actual);
  std::string text;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (shown++ < 5) text += line + "\n";
  };
  for (const auto& [path, entry] : want) {
    auto found = got.find(path);
    if (found == got.end()) {
      note("missing: " + path);
    } else if (!(found->second == entry)) {
      note("differs: " + path + " (" + std::to_string(found->second.data.size()) + " bytes, expected " +
           std::to_string(entry.data.size()) + ")");
    }
  }
  for (const auto& [path, entry] : got) {
    if (!want.contains(path)) note("unexpected: " + path);
  }
  if (shown > 5) text += "... " + std::to_string(shown - 5) + " more\n";
  return text;
}

void write_tree(const fs::path& directory, const Tree& tree) {
  fs::create_directories(directory);
  for (const auto& [path, entry] : tree) {
    const fs::path target = directory / path;
    fs::create_directories(target.parent_path());
    switch (entry.kind) {
      case TreeEntry::Kind::file: write_file(target, entry.data); break;
      case TreeEntry::Kind::directory: fs::create_directories(target); break;
      case TreeEntry::Kind::symlink: fs::create_symlink(entry.data, target); break;
    }
  }
}

std::string pack_with_tar(const fs::path& directory, const fs::path& archive, int gzip_level) {
  const std::string command = "tar -cf - -C '" + directory.string() + "' . | gzip -" + std::to_string(gzip_level) +
                              " > '" + archive.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed: " + command);
  return read_file(archive);
}

std::expected<Tree, std::string> read_tar_gz(std::string_view bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(std::string("cannot open: ") + archive_error_string(reader.get()));
  }
  Tree tree;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return std::unexpected(std::string("bad header: ") + archive_error_string(reader.get()));
    std::string path = archive_entry_pathname(entry);
    while (path.starts_with("./")) path.erase(0, 2);
    while (path.ends_with('/')) path.pop_back();
    TreeEntry value;
    if (const char* hardlink = archive_entry_hardlink(entry)) {  // another name of an earlier file
      std::string target = hardlink;
      while (target.starts_with("./")) target.erase(0, 2);
      auto earlier = tree.find(target);
      if (earlier == tree.end() || earlier->second.kind != TreeEntry::Kind::file) {
        return std::unexpected("hard link " + path + " to no earlier file: " + target);
      }
      if (!tree.emplace(path, earlier->second).second) return std::unexpected("member twice: " + path);
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: value = directory_entry(); break;
      case AE_IFLNK: value = symlink_entry(archive_entry_symlink(entry)); break;
      case AE_IFREG: {
        std::string data;
        char buffer[65536];
        for (;;) {
          la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
          if (got < 0) return std::unexpected("bad data in " + path + ": " + archive_error_string(reader.get()));
          if (got == 0) break;
          data.append(buffer, static_cast<std::size_t>(got));
        }
        value = file_entry(std::move(data));
        break;
      }
      default: return std::unexpected("unexpected member type: " + path);
    }
    if (path.empty() || path == ".") continue;
    if (!tree.emplace(path, std::move(value)).second) return std::unexpected("member twice: " + path);
  }
  return tree;
}

}  // namespace pelk::test
