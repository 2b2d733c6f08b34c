#include "pelk_client/pull_command.h"

#include "pelk_client/interrupt.h"
#include "pelk_client/progress_meter.h"
#include "pelk_client/server_answer.h"
#include "pelk_client/unpack_destination.h"
#include "pelk_client/version_commands.h"
#include "pelk_client/version_manifest.h"
#include "pelk_client/visible_text.h"
#include "pelk_common/files.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace pelk::client {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kArchiveType = "application/octet-stream";

std::uint64_t file_size(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

std::string read_small_file(const std::string& path) {
  auto text = read_whole_file(path, 4096);
  return text ? *text : std::string();
}

bool write_small_file(const std::string& path, const std::string& text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return file.valid() && ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The start of a "bytes FIRST-LAST/SIZE" Content-Range, or nothing.
std::optional<std::uint64_t> range_start(const std::string& content_range) {
  if (!content_range.starts_with("bytes ")) return std::nullopt;
  char* end = nullptr;
  unsigned long long first = std::strtoull(content_range.c_str() + 6, &end, 10);
  if (end == content_range.c_str() + 6 || *end != '-') return std::nullopt;
  return first;
}

// The archive's bytes, written into the partial file as they arrive.
class PartialDownload {
 public:
  PartialDownload(std::string path, std::string etag_path, std::uint64_t resume_from, std::uint64_t max_size)
      : path_(std::move(path)), etag_path_(std::move(etag_path)), resume_from_(resume_from), max_size_(max_size) {}

  // The body callback: opens the partial file on the first byte of an archive answer (appending to
  // it for a 206 that continues it, truncating it for a 200), and writes.
  bool take(const HttpResponse& response, const char* data, std::size_t size) {
    if (!opened_) {
      if (!is_archive(response)) {
        // An error document: collected for the caller, at most a little of it.
        if (error_body_.size() < 64 * 1024) error_body_.append(data, size);
        return true;
      }
      if (!open(response)) return false;
    }
    if (size > max_size_ - std::min(max_size_, total_written())) {
      too_large_ = true;
      return false;
    }
    while (size > 0) {
      ssize_t written = ::write(file_.get(), data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        write_error_ = errno_code();
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      received_ += static_cast<std::uint64_t>(written);
    }
    return true;
  }

  static bool is_archive(const HttpResponse& response) {
    return (response.status == 200 || response.status == 206) &&
           response.header("content-type").starts_with(kArchiveType);
  }

  // Bytes the destination will have once the archive is whole: the resumed part and what came now.
  std::uint64_t total_written() const { return (appending_ ? resume_from_ : 0) + received_; }
  std::uint64_t resumed_from() const { return appending_ ? resume_from_ : 0; }
  const std::string& error_body() const { return error_body_; }
  std::error_code write_error() const { return write_error_; }
  bool restarted() const { return opened_ && resume_from_ > 0 && !appending_; }
  // The archive passed the size limit, by its announced length or by what arrived.
  bool too_large() const { return too_large_; }
  const std::string& response_etag() const { return response_etag_; }

 private:
  bool open(const HttpResponse& response) {
    opened_ = true;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (response.status == 206) {
      // Only a range that starts where the partial file ends continues it.
      auto start = range_start(response.header("content-range"));
      if (!start || *start != resume_from_) {
        write_error_ = std::make_error_code(std::errc::invalid_seek);
        return false;
      }
      appending_ = true;
      flags |= O_APPEND;
    } else {
      flags |= O_TRUNC;
    }
    const std::string announced = response.header("content-length");
    if (!announced.empty()) {
      unsigned long long length = std::strtoull(announced.c_str(), nullptr, 10);
      if (length > max_size_ || (appending_ ? resume_from_ : 0) > max_size_ - length) {
        too_large_ = true;
        return false;
      }
    }
    file_ = FileDescriptor(::open(path_.c_str(), flags, 0644));
    if (!file_.valid()) {
      write_error_ = errno_code();
      return false;
    }
    // The ETag names the bytes of this snapshot version: kept so that a later pull can resume.
    // It goes back to the server in If-Range or If-None-Match: only a visible ASCII value may, so
    // that an answer cannot put a line of its own into the next request.
    std::string etag = response.header("etag");
    bool sendable = std::all_of(etag.begin(), etag.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (!sendable) etag.clear();
    response_etag_ = etag;
    if (!etag.empty() && !write_small_file(etag_path_, etag)) {
      write_error_ = errno_code();
      return false;
    }
    return true;
  }

  std::string path_;
  std::string etag_path_;
  std::uint64_t resume_from_;
  std::uint64_t max_size_;
  bool too_large_ = false;
  FileDescriptor file_;
  bool opened_ = false;
  bool appending_ = false;
  std::uint64_t received_ = 0;
  std::string error_body_;
  std::error_code write_error_;
  std::string response_etag_;
};

// The server's JSON error form of a pull: {"NotFound": "..."}, {"InternalServerError": null}.
ClientError pull_error_document(const std::string& body, const std::string& name) {
  json::error_code error;
  json::value document = json::parse(body, error);
  if (!error && document.is_object()) {
    const json::object& object = document.get_object();
    if (const json::value* missing = object.if_contains("NotFound")) {
      std::string said = missing->is_string() ? visible(missing->get_string()) : std::string("not found");
      return ClientError::not_found(fmt::format(
          "{} (no package {}, or one without a snapshot or build metadata yet)", said, name));
    }
    if (object.contains("InternalServerError")) {
      return ClientError::refused(fmt::format("the server could not pack the snapshot of {}", name));
    }
  }
  return ClientError::refused(fmt::format("the server answered the pull of {} with an unexpected document", name));
}

}  // namespace

std::string partial_path(const std::string& destination) { return destination + ".part"; }
std::string partial_etag_path(const std::string& destination) { return destination + ".part.etag"; }

namespace {

// The pieces of DESTINATION.part.etag: the ETag, and whether the partial file is the whole archive
// (downloaded, then not unpacked: a later pull unpacks it again unless the snapshot changed).
struct PartialState {
  std::string etag;
  bool complete = false;
};

PartialState read_partial_state(const std::string& path) {
  std::string text = read_small_file(path);
  PartialState state;
  std::size_t newline = text.find('\n');
  state.etag = text.substr(0, newline);
  state.complete = newline != std::string::npos && text.substr(newline + 1).starts_with("complete");
  return state;
}

// The route of the archive: the current snapshot's, or that of the version with the full id `version`.
std::string archive_route(const std::string& name, const std::optional<std::string>& version) {
  std::string route = "/api/pkg/" + escape_path_segment(name);
  if (version) route += "/versions/" + escape_path_segment(*version);
  return route + "/pull";
}

// `pelk pull NAME --output -`: the archive straight to standard output (no partial file, no resume).
std::expected<void, ClientError> pull_to_standard_output(const HttpClient& client, const PullOptions& options,
                                                         const std::optional<std::string>& version) {
  if (::isatty(STDOUT_FILENO)) {
    return std::unexpected(ClientError::usage(
        "standard output is a terminal: redirect it to a file or a pipe, or give --output FILE"));
  }
  HttpRequest request;
  request.url = client.url(archive_route(options.name, version));
  request.max_receive_rate = options.max_rate;
  std::uint64_t written = 0;
  bool too_large = false;
  bool write_failed = false;
  std::string error_body;
  request.body_sink = [&](const HttpResponse& response, const char* data, std::size_t size) {
    if (!PartialDownload::is_archive(response)) {
      if (error_body.size() < 64 * 1024) error_body.append(data, size);
      return true;
    }
    if (size > options.max_size - written) {
      too_large = true;
      return false;
    }
    if (std::fwrite(data, 1, size, stdout) != size) {
      write_failed = true;
      return false;
    }
    written += size;
    return true;
  };
  auto response = client.perform(request);
  if (too_large) {
    return std::unexpected(ClientError{ExitCode::failure,
                                       fmt::format("the archive of {} is larger than {} (--max-size); the download "
                                                   "stopped after {} were written",
                                                   options.name, format_bytes(options.max_size), format_bytes(written))});
  }
  if (write_failed || std::fflush(stdout) != 0) {
    return std::unexpected(ClientError::local_file("cannot write the archive to standard output"));
  }
  if (!response) return std::unexpected(transport_error(response.error(), request.url));
  if (!PartialDownload::is_archive(*response)) {
    if (response->status == 200 && response->header("content-type").starts_with("application/json")) {
      return std::unexpected(pull_error_document(error_body, options.name));
    }
    HttpResponse shown = *response;
    shown.body = error_body;
    return std::unexpected(unexpected_answer(shown, "read", options.name, client.has_token()));
  }
  return {};
}

// Where the partial file of a destination lives: beside it (an existing directory by its real
// path, so that "." gets PARENT/NAME.part rather than a file inside it).
std::string partial_base(const std::string& destination) {
  struct stat status {};
  if (::stat(destination.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::error_code error;
    auto real = fs::canonical(destination, error);
    if (!error) return real.string();
  }
  return destination;
}

}  // namespace

std::expected<void, ClientError> run_pull(const HttpClient& client, const PullOptions& given) {
  PullOptions options = given;
  if (!options.version) {
    // NAME@ID. With --version, NAME is taken whole (a package name may hold "@").
    std::size_t at = options.name.rfind('@');
    if (at != std::string::npos) {
      std::string id = options.name.substr(at + 1);
      if (!names_a_version(id)) {
        return std::unexpected(ClientError::usage(fmt::format(
            "\"{}\" is not a version: after \"@\" give its id or at least its first 4 digits (for a package whose "
            "name holds \"@\", use --version ID)",
            visible(id))));
      }
      options.version = std::move(id);
      options.name.resize(at);
    }
  }
  if (auto checked = check_package_name(options.name); !checked) return std::unexpected(checked.error());
  if (options.output && options.directory) {
    return std::unexpected(ClientError::usage("DIR and --output name two destinations: give one of them"));
  }
  std::optional<std::string> version;
  if (options.version) {
    auto resolved = resolve_version_id(client, options.name, *options.version);
    if (!resolved) return std::unexpected(resolved.error());
    version = *resolved;
  }
  if (options.output && *options.output == "-") return pull_to_standard_output(client, options, version);
  const std::string destination =
      options.output ? *options.output : without_trailing_slashes(options.directory.value_or(options.name));
  if (destination.empty()) return std::unexpected(ClientError::usage("the destination cannot be empty"));
  if (options.output) {
    struct stat status {};
    if (!options.force && ::lstat(destination.c_str(), &status) == 0) {
      return std::unexpected(ClientError::local_file(
          fmt::format("{} exists: --force replaces it", visible(destination))));
    }
  } else if (auto checked = check_destination(destination); !checked) {
    return std::unexpected(checked.error());
  }
  // Without a version named, the tree is checked against the version the server calls current,
  // if it is still the current one once the download is whole.
  const std::optional<std::string> current_before =
      version || options.output || !options.check ? std::nullopt : current_version_id(client, options.name);
  const std::string base = partial_base(destination);
  const std::string part = partial_path(base);
  const std::string etag_file = partial_etag_path(base);

  // Resume only with both halves: bytes, and the ETag that says which snapshot they belong to.
  std::uint64_t resume_from = 0;
  PartialState state = read_partial_state(etag_file);
  std::string etag = state.etag;
  if (!etag.empty()) resume_from = file_size(part);
  const bool reuse_whole = state.complete && resume_from > 0;
  if (resume_from > 0 && !reuse_whole && !options.quiet) {
    std::fprintf(stderr, "resuming the download of %s at %s (%llu bytes)\n", options.name.c_str(),
                 format_bytes(resume_from).c_str(), static_cast<unsigned long long>(resume_from));
  }

  std::uint64_t archive_bytes = 0;
  std::uint64_t resumed_from = 0;
  std::uint64_t files_checked = 0;
  std::string verified_version;  // the version whose manifest the unpacked tree matched
  ProgressMeter meter("pull " + options.name, options.show_progress);
  for (int attempt = 0;; ++attempt) {
    PartialDownload download(part, etag_file, resume_from, options.max_size);
    HttpRequest request;
    request.url = client.url(archive_route(options.name, version));
    if (reuse_whole && attempt == 0) {
      // The archive is here whole: the server need send it again only if the snapshot changed.
      request.headers.push_back("If-None-Match: " + etag);
    } else if (resume_from > 0) {
      request.headers.push_back(fmt::format("Range: bytes={}-", resume_from));
      request.headers.push_back("If-Range: " + etag);
    }
    request.max_receive_rate = options.max_rate;
    request.body_sink = [&download](const HttpResponse& response, const char* data, std::size_t size) {
      if (interrupt_flag().load()) return false;
      return download.take(response, data, size);
    };
    request.progress = [&](std::uint64_t, std::uint64_t, std::int64_t expected) {
      std::uint64_t done = download.total_written();
      std::uint64_t total = expected > 0 ? download.resumed_from() + static_cast<std::uint64_t>(expected) : 0;
      meter.update(download.total_written() - download.resumed_from(), done, total);
    };
    auto response = client.perform(request);
    if (interrupt_flag().load()) {
      return std::unexpected(ClientError::network(fmt::format(
          "interrupted; {} of the archive are kept in {}: pull again to resume",
          format_bytes(download.total_written()), visible(part))));
    }
    if (download.too_large()) {
      ::unlink(part.c_str());
      ::unlink(etag_file.c_str());
      return std::unexpected(ClientError{
          ExitCode::failure,
          fmt::format("the archive of {} is larger than {} (--max-size); the download stopped and nothing of it "
                      "was kept",
                      options.name, format_bytes(options.max_size))});
    }
    if (download.write_error()) {
      if (download.write_error() == std::errc::invalid_seek) {
        // The server sent another range than the one asked: start over.
        ::unlink(part.c_str());
        ::unlink(etag_file.c_str());
        if (attempt == 0) {
          resume_from = 0;
          continue;
        }
      }
      return std::unexpected(ClientError::local_file(
          fmt::format("cannot write {}: {}", visible(part), download.write_error().message())));
    }
    if (!response && response.error().longer_than_announced) {
      ::unlink(part.c_str());
      ::unlink(etag_file.c_str());
      const std::uint64_t announced = response.error().announced_bytes;
      return std::unexpected(ClientError{
          ExitCode::failure,
          fmt::format("the server sent more than the {} bytes it announced (Content-Length) for the archive of {}: "
                      "the download stopped and nothing of it was kept",
                      announced, options.name)});
    }
    if (!response) {
      ClientError error = transport_error(response.error(), request.url);
      if (download.total_written() > 0) {
        error.message += fmt::format("; {} of the archive are kept in {}: pull again to resume",
                                     format_bytes(download.total_written()), visible(part));
      }
      return std::unexpected(error);
    }
    if (response->status == 304 && reuse_whole && attempt == 0) {
      if (!options.quiet) {
        meter.note(fmt::format("the archive of {} downloaded before is unchanged: unpacking it again", options.name));
      }
      archive_bytes = resume_from;
      break;
    }
    if (response->status == 416 && attempt == 0) {
      // The partial file is no prefix of this snapshot's archive (as long as it or longer).
      ::unlink(part.c_str());
      ::unlink(etag_file.c_str());
      resume_from = 0;
      continue;
    }
    if (!PartialDownload::is_archive(*response)) {
      if (response->status == 200 && response->header("content-type").starts_with("application/json")) {
        return std::unexpected(pull_error_document(download.error_body(), options.name));
      }
      HttpResponse shown = *response;
      shown.body = download.error_body();
      return std::unexpected(unexpected_answer(shown, "read", options.name, client.has_token()));
    }
    if (download.restarted() && !options.quiet) {
      // The same ETag means the server had no stored archive to cut a range from (it packs anew).
      const char* why = download.response_etag() == etag
                            ? "the server could not resume the download (it keeps no stored archive of it)"
                            : "the snapshot changed since the interrupted download";
      meter.note(fmt::format("{}: the archive of {} was downloaded whole", why, options.name));
    }
    archive_bytes = download.total_written();
    resumed_from = download.resumed_from();
    // Whole now: should the unpack fail, the next pull unpacks these bytes again, not downloads them.
    if (!download.response_etag().empty()) (void)write_small_file(etag_file, download.response_etag() + "\ncomplete\n");
    break;
  }

  if (options.output) {
    if (::rename(part.c_str(), options.output->c_str()) != 0) {
      return std::unexpected(ClientError::local_file(
          fmt::format("cannot make {}: {}", visible(*options.output), errno_code().message())));
    }
  } else {
    std::optional<std::string> checked_version = options.check ? version : std::nullopt;
    if (!version && current_before) {
      std::optional<std::string> current_after = current_version_id(client, options.name);
      if (current_after == current_before) {
        checked_version = current_before;
      } else if (!options.quiet) {
        meter.note(fmt::format("{} changed during the pull: the tree is not checked against a manifest",
                               options.name));
      }
    }
    std::optional<VersionManifest> manifest;
    if (checked_version) {
      auto fetched = fetch_manifest(client, options.name, *checked_version);
      if (fetched) {
        manifest = std::move(*fetched);
      } else if (fetched.error().code == ExitCode::not_found && !version) {
        // The current version was removed since the download began (retention, after pushes
        // meanwhile): nothing is left to check against. A version named by its id must be checked.
        if (!options.quiet) {
          meter.note(fmt::format("the manifest of version {} of {} is gone: the tree is not checked",
                                 checked_version->substr(0, 12), options.name));
        }
        checked_version.reset();
      } else {
        ClientError error = fetched.error();
        error.message += fmt::format(
            "; the tree cannot be checked, and the archive is kept in {}: a later pull unpacks it again (--no-check: "
            "without the check)",
            visible(part));
        return std::unexpected(error);
      }
    }
    meter.set_phase("unpacking");
    bool mismatch = false;
    UnpackedTreeCheck check;
    if (manifest) {
      check = [&](const std::string& root, const ExtractedTree& extracted) -> std::expected<void, ClientError> {
        TreeCheck result = check_tree(root, *manifest, extracted.file_digests);
        files_checked = result.files_checked;
        if (result.problems.empty()) return {};
        mismatch = true;
        // The server answered another tree than the version's (or its own copy is damaged).
        return std::unexpected(ClientError::refused(
            fmt::format("the pulled tree is not version {} of {}: {}; nothing was unpacked into {}", *checked_version,
                        options.name, describe_problems(result.problems), visible(destination))));
      };
    }
    auto unpacked = unpack_into(part, destination, &interrupt_flag(), check);
    if (!unpacked && mismatch) {
      // The archive itself is wrong: the next pull must fetch it anew, not unpack it again.
      ::unlink(part.c_str());
      ::unlink(etag_file.c_str());
      return std::unexpected(unpacked.error());
    }
    if (unpacked) verified_version = checked_version.value_or("");
    if (!unpacked) {
      ClientError error = unpacked.error();
      if (!interrupt_flag().load()) {
        error.message += fmt::format(
            "; the tree cannot be checked, and the archive is kept in {}: a later pull unpacks it again (--no-check: "
            "without the check)",
            visible(part));
      }
      return std::unexpected(error);
    }
    ::unlink(part.c_str());
  }
  ::unlink(etag_file.c_str());
  meter.finish();

  std::string line;
  if (options.json) {
    json::object result{{"name", options.name},
                        {options.output ? "output" : "directory", destination},
                        {"archive_bytes", archive_bytes},
                        {"resumed_from", resumed_from}};
    if (version) result["version"] = *version;
    if (verified_version.empty()) {
      result["checked_against"] = nullptr;
    } else {
      result["checked_against"] = verified_version;
      result["files_checked"] = files_checked;
    }
    line = terminal_safe_json(result);
  } else {
    std::string pulled = version ? options.name + "@" + version->substr(0, 12) : options.name;
    line = fmt::format("pulled {} into {} ({} archive", pulled, visible(destination), format_bytes(archive_bytes));
    if (!verified_version.empty()) {
      line += fmt::format("; {} files match the manifest of version {}", files_checked, verified_version.substr(0, 12));
    }
    line += ")";
  }
  std::puts(line.c_str());
  return {};
}

}  // namespace pelk::client
