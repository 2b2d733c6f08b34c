#pragma once
// Page templates: every "*.mustache" file below the template directory, parsed once at launch and
// read-only afterwards, so renders from many threads need no lock. A template's name is its
// relative path without ".mustache" and without the type extension before it; the type gives the
// Content-Type of the page and decides whether inserted values are HTML-escaped (html, htm, xml).
// The Mustache engine parses and checks every template; those without partials or delimiter
// changes are also compiled (template_program.h) and rendered from the JSON context directly.
// At load, "{{static:PATH}}" becomes the hashed href of the static file PATH ("{{static:pelk.css}}"
// -> "/static/pelk.0123456789abcdef.css", static_files.h), read from "./static" as it is then.

#include "web/http_types.h"

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelk::web {

class TemplateStore {
 public:
  // Loads every "*.mustache" file below `directory`, recursively, in sorted path order. When two
  // files yield one name the first wins and a warning says the name "does not have a unique
  // source". A directory that cannot be read or a template that fails to parse is logged and
  // makes the load fail ("Template initialization failed. Aborting launch.").
  [[nodiscard]] static std::expected<TemplateStore, std::string> load(const std::filesystem::path& directory);

  // Renders `name` with `context` (objects, arrays, strings, booleans, integers, null). Answers
  // status 200 with the template's Content-Type, or the default 500 error document after logging
  // why: unknown name, a context that cannot be converted, or a failed render.
  Response render(std::string_view name, const boost::json::value& context) const;

  std::vector<std::string> names() const;  // sorted
  const std::filesystem::path& directory() const { return directory_; }

  struct Template;  // a parsed template, its Content-Type and whether it may render shared

  TemplateStore(TemplateStore&&) noexcept;
  TemplateStore& operator=(TemplateStore&&) noexcept;
  ~TemplateStore();

 private:
  TemplateStore() = default;

  std::filesystem::path directory_;
  std::map<std::string, std::unique_ptr<Template>, std::less<>> templates_;
};

// The Content-Type of a template type extension ("html" -> "text/html; charset=utf-8"); unknown
// or empty types are "text/plain; charset=utf-8".
std::string_view template_content_type(std::string_view type);

}  // namespace pelk::web
