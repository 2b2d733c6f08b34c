#include "api/operations.h"

#include "metrics/server_metrics.h"
#include "package/model.h"
#include "web/templates.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace pelk {
namespace {

// Why the packages directory (DATA/repos) cannot be used, or nothing. Every route reads it and
// creation writes it; the data directory around it only has to lead there. A packages directory
// that does not exist yet is fine while the nearest directory above it that exists can be
// written: the first creation makes the missing ones.
std::optional<std::string> data_directory_problem() {
  std::string directory = repos_dir();
  if (::faccessat(AT_FDCWD, directory.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  if (errno != ENOENT) return "data directory: repos: " + std::string{std::strerror(errno)};
  for (;;) {
    std::size_t slash = directory.find_last_of('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
    if (errno != ENOENT || directory == "." || directory == "/") {
      return "data directory: " + std::string{std::strerror(errno)};
    }
  }
}

web::Response not_ready(std::string reason) {
  boost::json::value document{{"ready", false}, {"reason", std::move(reason)}};
  return web::Response::json(boost::json::serialize(document), web::http::status::service_unavailable);
}

}  // namespace

web::Outcome healthz(web::RequestContext&) { return web::Response::text("ok"); }

web::Outcome readyz(web::RequestContext& context) {
  if (context.templates == nullptr || context.templates->names().empty()) return not_ready("templates are not loaded");
  if (auto problem = data_directory_problem()) return not_ready(std::move(*problem));
  return web::Response::json(R"({"ready":true})");
}

web::Outcome metrics_text(web::RequestContext&) {
  web::Response response = web::Response::text(metrics::render());
  response.content_type = "text/plain; version=0.0.4; charset=utf-8";
  return response;
}

}  // namespace pelk
