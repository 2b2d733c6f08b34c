#include "pages.h"

#include "error_response.h"
#include "model.h"
#include "pelk_common/files.h"
#include "snapshot_location.h"
#include "text_quote.h"
#include "pelk_common/log.h"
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

web::Response internal_error() { return to_plain_response(ApiError::internal()); }

// Pelk.toml of the package `name` read through open_current_snapshot; the error as
// read_text_file gives it.
std::expected<std::string, std::string> read_current_config(std::string_view name) {
  auto snapshot = open_current_snapshot(name, O_RDONLY);
  if (!snapshot) return std::unexpected(os_error_text(snapshot.error()));
  return read_text_file_at(snapshot->get(), "Pelk.toml");
}

web::Response render(const web::RequestContext& context, std::string_view name, const boost::json::value& page) {
  if (context.templates == nullptr) {
    logger().error("Template '{}' does not exist.", name);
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

std::string package_view_line(std::string_view configured_name) { return escape_controls(configured_name); }

web::Outcome search_packages(web::RequestContext& context) {
  const std::optional<std::string>& query = context.params.query_value("q");
  auto& log = logger(LogTarget::server);

  const std::string repos = repos_dir();
  DirectoryHandle listing(::opendir(repos.c_str()));
  if (!listing) {
    log.warn("failed to read repos directory: {}", os_error_text(errno));
    return internal_error();
  }

  const int repos_fd = ::dirfd(listing.get());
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

    // Opened relative to the listed directory, so each package costs one lookup in it. An entry
    // whose Pelk.toml cannot even be stat'ed is not a package and is skipped; any other failure to
    // read it fails the page.
    const std::string config_path = join_path(join_path(entry_name, "repo"), "Pelk.toml");
    auto text = read_text_file_at(repos_fd, config_path.c_str());
    if (!text) {
      // A push that swaps in two steps leaves no `repo` for a moment: read again wherever the
      // current snapshot is, before the failure counts.
      text = read_current_config(entry_name);
      if (!text) {
        struct stat status {};
        if (::fstatat(repos_fd, config_path.c_str(), &status, 0) != 0) continue;
        log.warn("failed to read config file: {}", escape_controls(text.error()));
        return internal_error();
      }
    }
    auto config = parse_pelk_config(*text);
    if (!config) {
      log.warn("failed to parse config file: {}", escape_controls(config.error()));
      return internal_error();
    }
    const std::string description = config->description.value_or("");
    log.error("{}", escape_controls(description));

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

  unsigned char scratch[8192];  // the context's memory while the page renders
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::object page(&memory);
  page["parent_path"] = "";
  page["current_path"] = "/";
  page["package"] = to_context(*package, &memory);
  return render(context, "package_home", page);
}

web::Outcome repo_file(web::RequestContext& context) {
  auto package = load_package(context.params.segment("name"));
  if (!package) return to_plain_response(package.error());

  unsigned char scratch[8192];  // the context's memory while the page renders
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::object page(&memory);
  page["package"] = to_context(*package, &memory);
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
