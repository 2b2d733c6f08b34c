/*
 * Describes a directory tree as canonical text, one line per entry sorted by path, and reads such
 * text back. build_manifest() lets ManifestWalk collect the entries in whatever order the
 * directories list them; make_manifest() then sorts them, writes the text and takes the text's
 * digest as the manifest's id. parse_manifest() ends in the same make_manifest() and accepts its
 * input only if the text made from the parsed entries equals it. compare_manifests() relies on
 * that shared sort order to find the differences in one pass over both lists.
 */
#include "archive/tree_manifest.h"

#include "archive/content_digest.h"
#include "pelk_common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>

#include <fmt/format.h>

namespace pelk {
namespace {

// Part of the digested text: changing it changes the id of every manifest and makes
// parse_manifest() refuse text written with the old header.
constexpr std::string_view kManifestHeader = "pelk-manifest 1\n";

// A raw newline would end the entry's line early, and a raw '%' would read as the start of an
// escape. Spaces and bytes from 0x80 up stay as they are.
bool byte_needs_escape(unsigned char byte) { return byte < 0x20 || byte == 0x7f || byte == '%'; }

// Each escaped byte becomes '%' and two uppercase hex digits: "50%" gives "50%25", and a newline
// gives "%0A".
std::string escape_manifest_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte_needs_escape(byte)) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes escape_manifest_path(), but also takes escapes that function would not write, such as
// "%41" for "A" or lowercase digits. parse_manifest() turns those away when it compares the whole
// text.
std::expected<std::string, std::string> unescape_manifest_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (byte_needs_escape(static_cast<unsigned char>(text[i]))) return std::unexpected("a raw control byte in a path");
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 is a cut escape, while
    // "%41" passes.
    if (i + 2 >= text.size()) return std::unexpected("a cut escape in a path");
    auto parsed = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // from_chars() stops quietly at the first character that is no hex digit, so "%4g" shows only
    // in the end pointer.
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + i + 3) return std::unexpected("a bad escape in a path");
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Recurses depth-first, walk() and visit() calling each other, and appends to entries_. The first
// error ends the whole walk. `known` is held by reference and must outlive the object.
class ManifestWalk {
 public:
  explicit ManifestWalk(const KnownDigests& known) : known_(known) {}

  std::error_code walk(int directory_fd, const std::string& prefix) {
    // fdopendir() takes over the descriptor it is given, so it gets a duplicate: directory_fd
    // stays the caller's, and visit() still needs it below.
    DirectoryHandle listing(::fdopendir(::dup(directory_fd)));
    if (!listing) return errno_code();
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno tells the two apart.
    errno = 0;
    while (struct dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return errno_code();
    for (const auto& name : names) {
      if (auto error = visit(directory_fd, prefix, name)) return error;
    }
    return {};
  }

  std::vector<ManifestEntry> take() { return std::move(entries_); }

 private:
  std::error_code visit(int directory_fd, const std::string& prefix, const std::string& name) {
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno_code();
    ManifestEntry entry;
    entry.path = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(status.st_mode)) {
      entry.kind = 'd';
      entry.mode = status.st_mode & 07777;
      // With O_NOFOLLOW, a directory replaced by a link since the fstatat() fails to open instead
      // of leading the walk out of the tree.
      FileDescriptor child(::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) return errno_code();
      // Copied first, because the entry is moved into entries_ before the recursion needs its path
      // as the prefix.
      const std::string path = entry.path;
      entries_.push_back(std::move(entry));
      return walk(child.get(), path);
    }
    if (S_ISLNK(status.st_mode)) {
      std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
      ssize_t length = ::readlinkat(directory_fd, name.c_str(), target.data(), target.size());
      if (length < 0) return errno_code();
      target.resize(static_cast<std::size_t>(length));
      entry.kind = 'l';
      // A link is recorded by its target's text: size and digest are those of the text, not of
      // what it points to.
      entry.size = target.size();
      entry.sha256 = digest_hex(digest_of(target));
      entries_.push_back(std::move(entry));
      return {};
    }
    if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::message_size);
    entry.kind = 'f';
    entry.mode = status.st_mode & 07777;
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.mtime = status.st_mtim.tv_sec;
    entry.mtime_nanoseconds = status.st_mtim.tv_nsec;
    if (auto found = known_.find(entry.path); found != known_.end() && found->second.size == entry.size) {
      entry.sha256 = digest_hex(found->second.digest);
    } else {
      FileDescriptor file(::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!file.valid()) return errno_code();
      auto digest = digest_file(file.get());
      if (!digest) return digest.error();
      entry.sha256 = digest_hex(*digest);
    }
    entries_.push_back(std::move(entry));
    return {};
  }

  const KnownDigests& known_;
  std::vector<ManifestEntry> entries_;
};

// The whole text must be the number: "12x" parses as 12 but leaves the end pointer at 'x' and
// fails. Values too large for Number fail as well.
template <class Number>
bool parse_number(std::string_view text, Number& value, int base = 10) {
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

// A merge of two lists that must both be sorted by path, as make_manifest() leaves them. With
// paths a, b before and b, c after, a is removed, b is compared and c is added; a rename thus
// appears as a removal and an addition. The changes point into `before` and `after`, so both must
// outlive the result with their entries untouched.
std::vector<ManifestChange> compare_manifests(const Manifest& before, const Manifest& after) {
  std::vector<ManifestChange> changes;
  auto old_entry = before.entries.begin();
  auto new_entry = after.entries.begin();
  while (old_entry != before.entries.end() || new_entry != after.entries.end()) {
    if (new_entry == after.entries.end() || (old_entry != before.entries.end() && old_entry->path < new_entry->path)) {
      changes.push_back({ManifestChange::Kind::removed, &*old_entry++, nullptr});
    } else if (old_entry == before.entries.end() || new_entry->path < old_entry->path) {
      changes.push_back({ManifestChange::Kind::added, nullptr, &*new_entry++});
    } else {
      if (!(*old_entry == *new_entry)) changes.push_back({ManifestChange::Kind::changed, &*old_entry, &*new_entry});
      ++old_entry;
      ++new_entry;
    }
  }
  return changes;
}

// Uppercase digits are refused. parse_manifest() applies the same test to each entry's digest.
bool is_version_id(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The path comes last because it may contain spaces. A fraction is written only when it is not
// zero, always with nine digits: 5 seconds and 7 nanoseconds give "5.000000007", a whole 5 gives
// "5".
std::string manifest_line(const ManifestEntry& entry) {
  const std::string mtime = entry.mtime_nanoseconds == 0 ? fmt::format("{}", entry.mtime)
                                                         : fmt::format("{}.{:09}", entry.mtime, entry.mtime_nanoseconds);
  return fmt::format("{} {:04o} {} {} {} {}", entry.kind, entry.mode, entry.size, mtime,
                     entry.sha256.empty() ? std::string_view("-") : std::string_view(entry.sha256),
                     escape_manifest_path(entry.path));
}

// The order is by bytes of the full path, so a directory's content need not follow it directly:
// "a", "a-b", "a/x", since '-' sorts before '/'. file_bytes leaves out the sizes of links.
Manifest make_manifest(std::vector<ManifestEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& left, const ManifestEntry& right) { return left.path < right.path; });
  Manifest manifest;
  manifest.text = kManifestHeader;
  for (const auto& entry : entries) {
    manifest.text += manifest_line(entry);
    manifest.text += '\n';
    if (entry.kind == 'f') manifest.file_bytes += entry.size;
  }
  manifest.entries = std::move(entries);
  manifest.id = digest_hex(digest_of(manifest.text));
  return manifest;
}

// The root has no entry of its own, and paths are relative to it. Unlike the directories below it,
// the root may be reached through a symbolic link.
std::expected<Manifest, std::error_code> build_manifest(const std::string& root, const KnownDigests& known) {
  FileDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return std::unexpected(errno_code());
  ManifestWalk walk(known);
  if (auto error = walk.walk(top.get(), "")) return std::unexpected(error);
  return make_manifest(walk.take());
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  if (!text.starts_with(kManifestHeader)) return std::unexpected("no manifest header");
  std::vector<ManifestEntry> entries;
  std::string_view rest = text.substr(kManifestHeader.size());
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::unexpected("a line without its end");
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::string_view fields[6];
    for (int i = 0; i < 5; ++i) {
      const std::size_t space = line.find(' ');
      if (space == std::string_view::npos) return std::unexpected("a line with too few fields");
      fields[i] = line.substr(0, space);
      line.remove_prefix(space + 1);
    }
    // Whatever follows the fifth space is the path, further spaces included.
    fields[5] = line;
    ManifestEntry entry;
    if (fields[0].size() != 1 || std::string_view("dfl").find(fields[0][0]) == std::string_view::npos) {
      return std::unexpected("an unknown kind");
    }
    entry.kind = fields[0][0];
    std::string_view seconds = fields[3];
    // Exactly nine digits, so that they count nanoseconds: "5.7" is refused rather than read as 7
    // nanoseconds.
    if (const std::size_t dot = seconds.find('.'); dot != std::string_view::npos) {
      if (seconds.size() - dot - 1 != 9 || !parse_number(seconds.substr(dot + 1), entry.mtime_nanoseconds)) {
        return std::unexpected("a bad time");
      }
      seconds = seconds.substr(0, dot);
    }
    if (fields[1].size() != 4 || !parse_number(fields[1], entry.mode, 8)) {
      return std::unexpected("an entry's mode is not four octal digits");
    }
    if (!parse_number(fields[2], entry.size)) return std::unexpected("an entry's size is not a byte count");
    if (!parse_number(seconds, entry.mtime)) return std::unexpected("a bad time");
    if (fields[4] != "-") {
      if (!is_version_id(fields[4])) return std::unexpected("a bad digest");
      entry.sha256 = std::string(fields[4]);
    }
    auto path = unescape_manifest_path(fields[5]);
    if (!path) return std::unexpected(path.error());
    entry.path = std::move(*path);
    entries.push_back(std::move(entry));
  }
  Manifest manifest = make_manifest(std::move(entries));
  // Catches what the field checks let through: unsorted entries, leading zeros in a size, a
  // fraction of nine zeros, needless escapes. The id of an accepted text is therefore the digest
  // of exactly the bytes received.
  if (manifest.text != text) return std::unexpected("not in canonical form");
  return manifest;
}

}  // namespace pelk
