#include "web/templates.h"

#include "pelk_common/ascii.h"
#include "pelk_common/log.h"
#include "web/static_files.h"
#include "web/template_program.h"

#include "pelk_common/files.h"

#include <kainjow/mustache.hpp>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace pelk::web {

namespace mu = kainjow::mustache;

struct TemplateStore::Template {
  explicit Template(const std::string& source) : engine(source) {}

  mu::mustache engine;
  // The same template compiled for rendering from the JSON context; empty for templates with
  // partials or delimiter changes, which the engine renders.
  std::optional<TemplateProgram> program;
  bool escape_html = true;
  std::string content_type;
  std::filesystem::path source_path;
};

namespace {

constexpr std::string_view kEngineSuffix = ".mustache";
constexpr int kMaxContextDepth = 64;

bool escapes_html(std::string_view type) {
  return equals_ignoring_case(type, "html") || equals_ignoring_case(type, "htm") || equals_ignoring_case(type, "xml");
}

struct ContextError {
  std::string message;
};

std::string nesting_error() { return fmt::format("context nests deeper than {} levels", kMaxContextDepth); }

// Builds the engine's data by moving children into place: the engine's own setters copy whole
// subtrees, which would make a page's cost grow with the square of its depth.
bool convert(const boost::json::value& value, mu::data& out, int depth, ContextError& error) {
  if (depth > kMaxContextDepth) {
    error.message = nesting_error();
    return false;
  }
  switch (value.kind()) {
    case boost::json::kind::object: {
      out = mu::data(mu::data::type::object);
      for (const auto& member : value.get_object()) {
        mu::data child;
        if (!convert(member.value(), child, depth + 1, error)) return false;
        out[std::string(member.key())] = std::move(child);
      }
      return true;
    }
    case boost::json::kind::array: {
      out = mu::data(mu::data::type::list);
      // The list is owned by `out`, which is not const; the engine only lacks a mutable accessor.
      auto& items = const_cast<mu::list&>(out.list_value());
      items.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) {
        mu::data child;
        if (!convert(element, child, depth + 1, error)) return false;
        items.push_back(std::move(child));
      }
      return true;
    }
    case boost::json::kind::string:
      out = mu::data(std::string(value.get_string()));
      return true;
    case boost::json::kind::bool_:
      out = mu::data(value.get_bool());
      return true;
    case boost::json::kind::uint64:
      out = mu::data(fmt::format("{}", value.get_uint64()));
      return true;
    case boost::json::kind::int64:
      out = mu::data(fmt::format("{}", value.get_int64()));
      return true;
    case boost::json::kind::double_:
      out = mu::data(fmt::format("{}", value.get_double()));
      return true;
    case boost::json::kind::null:
      out = mu::data(false);
      return true;
  }
  error.message = "unknown value kind";
  return false;
}

// The nesting `convert` refuses, checked without converting for compiled templates.
bool nests_too_deep(const boost::json::value& value, int depth) {
  if (depth > kMaxContextDepth) return true;
  if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      if (nests_too_deep(member.value(), depth + 1)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value.get_array()) {
      if (nests_too_deep(element, depth + 1)) return true;
    }
  }
  return false;
}

// Replaces every "{{static:PATH}}" by the hashed href of that static file (static_files.h), so
// pages name each asset by its content and browsers keep it without asking again. PATH is made of
// letters, digits, ".", "_", "-" and "/"; a tag of another form is left to the engine.
std::string with_static_hrefs(std::string_view source) {
  static constexpr std::string_view kOpen = "{{static:";
  std::string out;
  out.reserve(source.size());
  std::size_t from = 0;
  for (std::size_t at = source.find(kOpen); at != std::string_view::npos; at = source.find(kOpen, from)) {
    const std::size_t path_start = at + kOpen.size();
    const std::size_t close = source.find("}}", path_start);
    if (close == std::string_view::npos) break;
    const std::string_view path = source.substr(path_start, close - path_start);
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-' || c == '/';
    });
    out.append(source.substr(from, at - from));
    if (plain) {
      out.append(static_asset_href(path));
    } else {
      out.append(source.substr(at, close + 2 - at));
    }
    from = close + 2;
  }
  out.append(source.substr(from));
  return out;
}

std::unexpected<std::string> abort_launch(std::string reason) {
  logger().error("Template initialization failed. Aborting launch.");
  flush_log();
  return std::unexpected(std::move(reason));
}

}  // namespace

std::string_view template_content_type(std::string_view type) {
  // Types compare without regard to case.
  static const std::map<std::string_view, std::string_view, boost::beast::iless> kTypes = {
      {"html", kTextHtml},
      {"htm", kTextHtml},
      {"xml", "text/xml; charset=utf-8"},
      {"txt", kTextPlain},
      {"text", kTextPlain},
      {"json", kApplicationJson},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"csv", "text/csv; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"ics", "text/calendar"},
      {"rss", "application/rss+xml"},
      {"atom", "application/atom+xml"},
      {"xhtml", "application/xhtml+xml"},
      {"webmanifest", "application/manifest+json"},
  };
  auto found = kTypes.find(type);
  return found == kTypes.end() ? kTextPlain : found->second;
}

TemplateStore::TemplateStore(TemplateStore&&) noexcept = default;
TemplateStore& TemplateStore::operator=(TemplateStore&&) noexcept = default;
TemplateStore::~TemplateStore() = default;

std::expected<TemplateStore, std::string> TemplateStore::load(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::vector<std::string> relative_paths;
  std::error_code error;
  fs::recursive_directory_iterator walk(directory, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::string file_name = entry.path().filename().string();
    if (file_name.size() <= kEngineSuffix.size() || !file_name.ends_with(kEngineSuffix)) continue;
    std::error_code type_error;
    if (!fs::is_regular_file(entry.path(), type_error)) continue;
    relative_paths.push_back(entry.path().lexically_relative(directory).generic_string());
  }
  if (error) {
    logger().error("Cannot read template directory '{}': {}", escape_controls(directory.string()),
                   pelk::os_error_text(error.value()));
    return abort_launch(fmt::format("cannot read template directory: {}", pelk::os_error_text(error.value())));
  }
  std::sort(relative_paths.begin(), relative_paths.end());

  TemplateStore store;
  store.directory_ = directory;
  bool parse_failed = false;
  for (const std::string& relative : relative_paths) {
    fs::path without_suffix(std::string_view(relative).substr(0, relative.size() - kEngineSuffix.size()));
    std::string type = without_suffix.extension().string();
    if (!type.empty()) type.erase(0, 1);
    std::string name = (without_suffix.parent_path() / without_suffix.stem()).generic_string();
    fs::path source_path = directory / relative;

    auto source = pelk::read_whole_file(source_path.string());
    if (!source) {
      logger().error("Template '{}' cannot be read from '{}': {}", escape_controls(name),
                     escape_controls(source_path.string()), pelk::os_error_text(source.error().value()));
      parse_failed = true;
      continue;
    }
    *source = with_static_hrefs(*source);
    auto parsed = std::make_unique<Template>(*source);
    if (!parsed->engine.is_valid()) {
      logger().error("Template '{}' in '{}' failed to parse: {}", escape_controls(name),
                     escape_controls(source_path.string()), escape_controls(parsed->engine.error_message()));
      parse_failed = true;
      continue;
    }
    if (store.templates_.contains(name)) {
      logger().warn("Template '{}' does not have a unique source.", escape_controls(name));
      logger().info("Using '{}', ignoring '{}'.", escape_controls(store.templates_[name]->source_path.string()),
                    escape_controls(source_path.string()));
      continue;
    }
    parsed->content_type = std::string(template_content_type(type));
    parsed->source_path = source_path;
    parsed->program = TemplateProgram::compile(*source);
    parsed->escape_html = escapes_html(type);
    if (!parsed->escape_html) {
      parsed->engine.set_custom_escape([](const std::string& text) { return text; });
    }
    store.templates_.emplace(std::move(name), std::move(parsed));
  }
  if (parse_failed) return abort_launch("a template failed to parse");
  return store;
}

Response TemplateStore::render(std::string_view name, const boost::json::value& context) const {
  auto found = templates_.find(name);
  if (found == templates_.end()) {
    logger().error("Template '{}' does not exist.", escape_controls(name));
    logger().info("Known templates: {}.", fmt::join(names(), ", "));
    logger().info("Searched in '{}'.", escape_controls(directory_.string()));
    return Response::document(http::status::internal_server_error);
  }
  const Template& page = *found->second;

  auto context_failed = [](const std::string& message) {
    logger().error("Template context failed to serialize: {}.", message);
    return Response::document(http::status::internal_server_error);
  };
  if (page.program) {
    if (nests_too_deep(context, 0)) return context_failed(nesting_error());
    Response response;
    response.content_type = page.content_type;
    response.compressible = true;
    response.body.reserve(4096);
    page.program->render(context, page.escape_html, response.body);
    return response;
  }

  mu::data data;
  ContextError context_error;
  if (!convert(context, data, 0, context_error)) return context_failed(context_error.message);

  std::string body;
  body.reserve(4096);
  const mu::mustache::render_handler append = [&body](const std::string& piece) { body += piece; };
  // Only templates with partials or delimiter changes get here. The engine records a failure of
  // either in the template object itself, so each render works on a private copy.
  mu::mustache engine = page.engine;
  engine.render(data, append);
  if (!engine.is_valid()) {
    logger().error("{}", escape_controls(engine.error_message()));
    logger().error("Template '{}' failed to render.", escape_controls(name));
    return Response::document(http::status::internal_server_error);
  }

  Response response;
  response.content_type = page.content_type;
  response.compressible = true;
  response.body = std::move(body);
  return response;
}

std::vector<std::string> TemplateStore::names() const {
  std::vector<std::string> result;
  result.reserve(templates_.size());
  for (const auto& [name, page] : templates_) result.push_back(name);
  return result;
}

}  // namespace pelk::web
