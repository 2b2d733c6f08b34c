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

// Why the data directory cannot be used, or nothing. A data directory that does not exist yet is
// fine while the directory that will hold it can be written: the first creation makes it.
std::optional<std::string> data_directory_problem() {
  std::string directory = data_dir();
  if (::faccessat(AT_FDCWD, directory.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  int error = errno;
  if (error == ENOENT) {
    std::string parent = directory.substr(0, directory.find_last_of('/') + 1);
    if (parent.empty()) parent = ".";
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
    error = errno;
  }
  return "data directory: " + std::string{std::strerror(error)};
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
