#include "pages.h"

#include "error.h"
#include "model.h"
#include "text_quote.h"
#include "web/logging.h"
#include "web/templates.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace pelk {
namespace {

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return false;
    auto second = static_cast<unsigned char>(text[at + 1]);
    // Overlong forms, surrogates and code points above U+10FFFF are refused by the second byte.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a whole file as UTF-8 text; the error is the text of the failure.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(os_error_text(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

web::Response internal_error() { return to_plain_response(ApiError::internal()); }

web::Response render(const web::RequestContext& context, std::string_view name, const boost::json::value& page) {
  if (context.templates == nullptr) {
    web::logger().error("Template '{}' does not exist.", name);
    return web::Response::document(web::http::status::internal_server_error);
  }
  return context.templates->render(name, page);
}

// Writes the line as one unit under stdio's lock of standard output, which the logger's writes
// take too, so no log line lands inside it.
void write_view_line(std::string_view configured_name) {
  std::string line = package_view_line(configured_name);
  line += '\n';
  ::flockfile(stdout);
  errno = 0;
  std::size_t written = ::fwrite_unlocked(line.data(), 1, line.size(), stdout);
  bool failed = written != line.size() || ::fflush_unlocked(stdout) == EOF;
  int error_number = errno;
  if (failed) {
    // What could not be written is dropped, so a dead standard output does not keep a full buffer.
    ::__fpurge(stdout);
    ::clearerr_unlocked(stdout);
  }
  ::funlockfile(stdout);
  // A closed standard output swallows the line; any other failure fails the request.
  if (failed && error_number != EBADF) {
    throw std::system_error(error_number, std::generic_category(), "failed printing to stdout");
  }
}

}  // namespace

std::string package_view_line(std::string_view configured_name) { return web::escape_controls(configured_name); }

web::Outcome search_packages(web::RequestContext& context) {
  const std::optional<std::string>& query = context.params.query_value("q");
  auto& log = web::logger(web::LogTarget::server);

  const std::string repos = repos_dir();
  std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(repos.c_str()));
  if (!listing) {
    log.warn("failed to read repos directory: {}", os_error_text(errno));
    return internal_error();
  }

  boost::json::array packages;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        log.warn("failed to read entry: {}", os_error_text(errno));
        return internal_error();
      }
      break;
    }
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;

    const std::string config_path = join_path(join_path(join_path(repos, entry_name), "repo"), "Pelk.toml");
    struct stat status {};
    if (::stat(config_path.c_str(), &status) != 0) continue;

    auto text = read_text_file(config_path);
    if (!text) {
      log.warn("failed to read config file: {}", web::escape_controls(text.error()));
      return internal_error();
    }
    auto config = parse_pelk_config(*text);
    if (!config) {
      log.warn("failed to parse config file: {}", web::escape_controls(config.error()));
      return internal_error();
    }
    const std::string description = config->description.value_or("");
    log.error("{}", web::escape_controls(description));

    if (query && config->name.find(*query) == std::string::npos && description.find(*query) == std::string::npos) {
      continue;
    }
    packages.push_back(boost::json::object{
        {"name", config->name},
        {"description", description},
        {"updated_at", "0:00"},
    });
  }

  boost::json::object page;
  page["packages"] = std::move(packages);
  page["query"] = query.value_or("");
  return render(context, "packages", page);
}

web::Outcome package_main(web::RequestContext& context) {
  auto package = load_package(context.params.segment("name"));
  if (!package) return to_plain_response(package.error());

  write_view_line(package->config.name);

  boost::json::object page;
  page["parent_path"] = "";
  page["current_path"] = "/";
  page["package"] = to_context(*package);
  return render(context, "package_home", page);
}

web::Outcome repo_file(web::RequestContext& context) {
  auto package = load_package(context.params.segment("name"));
  if (!package) return to_plain_response(package.error());

  boost::json::object page;
  page["package"] = to_context(*package);
  return render(context, "file", page);
}

web::Outcome search_repo_files(web::RequestContext& context) {
  const std::optional<std::string>& query = context.params.query_value("q");
  std::string shown = query ? "Some(" + quote_text(*query) + ")" : std::string("None");
  return web::Response::text("Search within " + context.params.segment("name") + " for " + shown);
}

web::Outcome list_artifacts(web::RequestContext& context) {
  return web::Response::text("Artifacts for package " + context.params.segment("name"));
}

web::Outcome artifact_detail(web::RequestContext& context) {
  return web::Response::text(
      fmt::format("Artifact {} details for package {}", context.params.number("id"), context.params.segment("name")));
}

}  // namespace pelk
