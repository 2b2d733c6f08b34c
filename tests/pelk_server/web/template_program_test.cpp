#include "web/template_program.h"

#include "support/mustache_context.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <kainjow/mustache.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelk::web {
namespace {

namespace json = boost::json;
namespace mu = kainjow::mustache;

using test::engine_data;

std::string engine_render(const std::string& source, const json::value& context, bool escape_html) {
  mu::mustache engine(source);
  EXPECT_TRUE(engine.is_valid()) << engine.error_message();
  if (!escape_html) engine.set_custom_escape([](const std::string& text) { return text; });
  return engine.render(engine_data(context));
}

std::string program_render(const std::string& source, const json::value& context, bool escape_html) {
  auto program = TemplateProgram::compile(source);
  if (!program) {
    ADD_FAILURE() << "not compiled";
    return {};
  }
  std::string out;
  program->render(context, escape_html, out);
  return out;
}

const json::value kRich = json::parse(R"json({
  "name": "pkg", "html": "<a href='x'>&\"</a>", "flag": true, "t": true, "f": false,
  "items": [{"v": 1}, {"v": "two"}, {"v": null}], "empty": [], "nested": [[1, 2], [3]],
  "a": {"b": {"c": "deep"}, "x": "ax"}, "obj": {"name": "inner"}, "outer": "out", "inner_a": {"a": {}},
  "str": "s", "num": 42, "n": 18446744073709551615, "neg": -5, "d": 1.5, "nothing": null,
  "": "empty key", "files": [{"name": "src", "is_dir": true, "size": 4096}, {"name": "a.md", "is_dir": false, "size": 7}]
})json");
const json::value kSparse = json::parse(R"json({
  "name": "", "flag": false, "items": [], "a": {}, "obj": {}, "nothing": null, "files": []
})json");

TEST(TemplateProgram, RendersAsTheEngineDoes) {
  const std::string sources[] = {
      "Hello {{name}}!",
      "{{html}} {{{html}}} {{&html}} {{& html }}",
      "a\n{{#flag}}\nyes\n{{/flag}}\nb\n",
      "{{^flag}}\nno\n{{/flag}}\n",
      "x\n  {{#missing}}\n  y\n  {{/missing}}\nz",
      "x\n  {{#f}}\n  y\n  {{/f}}\nz\n",
      "{{#items}}<{{v}}>{{/items}}",
      "<ul>\n  {{#items}}\n  <li>{{v}}</li>\n  {{/items}}\n</ul>\n",
      "{{#empty}}x{{/empty}}{{^empty}}none{{/empty}}",
      "{{a.b.c}} {{a.x}} {{#a}}{{b.c}}{{/a}} {{a..b}} {{a.}} {{.a}} {{a.b.c.d}}",
      "{{#obj}}{{name}} {{outer}}{{/obj}} {{#a}}{{#b}}{{c}} {{x}} {{name}}{{/b}}{{/a}}",
      // a dotted name is tried whole from each value outwards, even past a partial match
      "{{#obj}}{{a.x}}{{/obj}} {{#inner_a}}{{a.x}}{{/inner_a}}",
      "{{#items}}{{.}},{{/items}}|{{#str}}{{.}}{{/str}}|{{#num}}{{.}}{{/num}}|{{^f}}[{{.}}]{{/f}}|{{^empty}}[{{.}}]{{/empty}}",
      "{{n}} {{neg}} {{d}} {{num}} {{t}} {{obj}} {{items}}",
      "{{#nothing}}x{{/nothing}}{{^nothing}}null{{/nothing}}",
      "a\n{{! a comment }}\nb\n  {{!x}}  \n",
      "a\r\n{{#flag}}\r\nb\r\n{{/flag}}\r\nc\rd\r",
      "{{ name }} {{# flag }}x{{/ flag }} {{^  f  }}y{{/f}}",
      "[{{}}] [{{ }}]",
      "{{#nested}}({{#.}}{{.}};{{/.}}){{/nested}}",
      // an inverted section pushes a false or empty value it renders for; "." then names it
      "{{^f}}<{{#.}}hidden{{/.}}>{{/f}} {{^empty}}<{{#.}}hidden{{/.}}>{{/empty}} {{^missing}}<{{#.}}root{{/.}}>{{/missing}}",
      "  {{#flag}}  \n  text\n  {{/flag}}  \n",
      "a\n{{#flag}}{{/flag}}",
      "a\n  {{#flag}}{{/flag}}  ",
      "{ } }} {x} {{{name}}}",
      "x{{{name}}}",
      "\t{{#items}}\t\n\t{{v}}\n\t{{/items}}\t\n",
      "{{#files}}\n<tr data-dir=\"{{#is_dir}}true{{/is_dir}}{{^is_dir}}false{{/is_dir}}\">{{name}} {{size}}</tr>\n{{/files}}\n",
      "{{#items}}{{#v}}[{{v}}]{{/v}}{{^v}}(none){{/v}}{{/items}}",
      "line one\n\nline three\n\n",
      "\xC3\xA9 {{name}} \xE2\x9C\x93\n",
  };
  for (const std::string& source : sources) {
    for (const json::value* context : {&kRich, &kSparse}) {
      for (bool escape : {true, false}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(program_render(source, *context, escape), engine_render(source, *context, escape));
      }
    }
  }
}

// The shipped page templates with a package context and an empty one.
TEST(TemplateProgram, ShippedTemplatesRenderAsTheEngineDoes) {
  const json::value package = json::parse(R"json({
    "parent_path": "", "current_path": "/", "query": "p<k>",
    "packages": [{"name": "a&b", "description": "<script>x</script>", "updated_at": "0:00"}, {"name": "c", "description": "", "updated_at": "0:00"}],
    "package": {
      "config": {"name": "demo", "description": "A <b>x</b> & 'y'", "remote_url": "javascript:alert(1)",
                 "binaries": [{"name": "a", "path": "bin/a"}]},
      "meta": {"id": "demo", "latest_build_date": "2026", "latest_build_status": "success", "latest_build_id": "41"},
      "files": [{"name": "src", "path": "./data/repos/demo/repo/src", "is_dir": true, "size": 4096, "extension": ""},
                {"name": "README.md", "path": "x", "is_dir": false, "size": 7, "extension": "md"}]
    }
  })json");
  const json::value empty = json::parse(R"json({
    "parent_path": "", "current_path": "/", "query": "", "packages": [],
    "package": {
      "config": {"name": "n", "description": null, "remote_url": null, "binaries": []},
      "meta": {"id": "i", "latest_build_date": null, "latest_build_status": null, "latest_build_id": null},
      "files": []
    }
  })json");
  int rendered = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(PELK_DEFAULT_SOURCE_DIR) / "templates")) {
    std::ifstream file(entry.path());
    std::stringstream source;
    source << file.rdbuf();
    for (const json::value* context : {&package, &empty}) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(program_render(source.str(), *context, true), engine_render(source.str(), *context, true));
      ++rendered;
    }
  }
  EXPECT_GE(rendered, 6);
}

TEST(TemplateProgram, LeavesPartialsAndDelimiterChangesToTheEngine) {
  for (const char* source : {"a {{> other}} b", "{{=<% %>=}}<% name %>", "{{{= x }}}", "{{#a}}x", "{{/a}}", "{{x"}) {
    EXPECT_FALSE(TemplateProgram::compile(source).has_value()) << source;
  }
}

}  // namespace
}  // namespace pelk::web
