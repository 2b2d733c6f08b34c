// The compiled template program against the Mustache engine, on contexts generated from the
// input. An input is a template, then optionally a NUL byte and the bytes that generate the
// context (a fixed rich context without them). For a source the engine accepts and the program
// compiles, both must give the same page, with and without HTML escaping.
#include "fuzz/fuzz_support.h"
#include "support/mustache_context.h"
#include "web/template_program.h"

#include <boost/json.hpp>
#include <kainjow/mustache.hpp>

namespace {

namespace json = boost::json;
namespace mu = kainjow::mustache;

// Builds a context from bytes: few key names (so that templates find them), every kind of value,
// shallow and narrow so that renders stay fast.
class ContextGenerator {
 public:
  explicit ContextGenerator(std::string_view bytes) : bytes_(bytes) {}

  json::value object(int depth) {
    json::object out;
    for (std::size_t count = next() % 5; count > 0; --count) out[key()] = value(depth + 1);
    return out;
  }

 private:
  unsigned next() { return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0; }
  std::string key() {
    static constexpr std::string_view kKeys[] = {"a", "b", "c", "name", "items", "x", "", "a.b", " a"};
    return std::string(kKeys[next() % std::size(kKeys)]);
  }
  json::value value(int depth) {
    static constexpr std::string_view kTexts[] = {"", "x", "<&\"'>", "a\nb", " ", "\xC3\xA9"};
    switch (next() % (depth > 4 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return next() % 2 == 0;
      case 2: return json::string(kTexts[next() % std::size(kTexts)]);
      case 3: return static_cast<std::uint64_t>(next()) << 56;
      case 4: return -static_cast<std::int64_t>(next());
      case 5: return static_cast<double>(next()) / 4;
      case 6: return object(depth);
      default: {
        json::array list;
        for (std::size_t count = next() % 4; count > 0; --count) list.push_back(value(depth + 1));
        return list;
      }
    }
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

const json::value& rich_context() {
  static const json::value context = json::parse(R"json({
    "name": "pkg", "html": "<a href='x'>&\"</a>", "t": true, "f": false, "nothing": null,
    "items": [{"v": 1}, {"v": "two"}, {"v": null}, {"name": "n"}], "empty": [], "nested": [[1, 2], [3]],
    "a": {"b": {"c": "deep"}, "x": "ax"}, "b": "", "c": 1.5, "x": -5, "": "empty key"})json");
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view input = fuzz::as_text(data, size);
  std::size_t split = input.rfind('\0');
  std::string source(input.substr(0, split));

  auto program = web::TemplateProgram::compile(source);
  if (!program) return 0;
  mu::mustache engine(source);
  if (!engine.is_valid()) return 0;

  json::value generated;
  if (split != std::string_view::npos) generated = ContextGenerator(input.substr(split + 1)).object(0);
  const json::value& context = split == std::string_view::npos ? rich_context() : generated;
  mu::data engine_context = test::engine_data(context);

  for (bool escape_html : {true, false}) {
    std::string compiled;
    program->render(context, escape_html, compiled);
    if (escape_html) {
      engine.set_custom_escape(mu::html_escape<std::string>);
    } else {
      engine.set_custom_escape([](const std::string& text) { return text; });
    }
    std::string expected = engine.render(engine_context);
    fuzz::require(engine.is_valid(), "the engine renders without error", engine.error_message());
    fuzz::require(compiled == expected, "the compiled program renders as the engine does",
                  "template: " + source + "\ncontext: " + json::serialize(context) + "\nengine: " + expected +
                      "\nprogram: " + compiled);
  }
  return 0;
}
