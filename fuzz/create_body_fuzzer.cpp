// The body check of POST /api/pkg against Boost.JSON's own parser: a body refused as unreadable
// (400) is one the parser refuses too, one refused for its shape (422) is one it reads, and an
// accepted name is exactly the parser's string for `name` (or the single element), unescaped.
#include "api/package_api.h"
#include "fuzz/fuzz_support.h"

#include <boost/json/parse.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view body = fuzz::as_text(data, size);
  auto name = read_new_repo(body);

  boost::json::parse_options options;
  options.max_depth = 128;
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(body, error, {}, options);

  if (!name) {
    const BodyRefusal& refusal = name.error();
    if (refusal.status_code == web::http::status::bad_request) {
      fuzz::require(static_cast<bool>(error), "an unreadable body is one the JSON parser refuses", refusal.reason);
    } else {
      fuzz::require(refusal.status_code == web::http::status::unprocessable_entity, "400 or 422");
      fuzz::require(!error, "a body of the wrong shape is readable JSON", refusal.reason);
    }
    return 0;
  }
  fuzz::require(!error, "an accepted body is readable JSON", error.message());
  const boost::json::value* value = nullptr;
  if (parsed.is_object()) {
    value = parsed.get_object().if_contains("name");
  } else if (parsed.is_array() && parsed.get_array().size() == 1) {
    value = &parsed.get_array()[0];
  }
  fuzz::require(value != nullptr && value->is_string(), "the name is a string of the right place");
  fuzz::require(value->get_string() == *name, "the name is the parser's string", *name);
  fuzz::require(name->empty() || (name->data() >= body.data() && name->data() + name->size() <= body.data() + body.size()),
                "the name points into the body");
  return 0;
}
