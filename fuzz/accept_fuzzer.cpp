// The Accept walk of the default error documents. The first two bytes pick a status code, the
// rest is the header. Malformed entries are skipped, so surrounding the header with malformed
// entries must not change the choice; the chosen document is well formed.
#include "fuzz/fuzz_support.h"
#include "web/error_document.h"

#include <boost/json/parse.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  if (size < 2) return 0;
  unsigned code = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view header = fuzz::as_text(data + 2, size - 2);

  bool json = web::prefers_json(header);
  std::string padded = "no-slash, " + std::string(header) + ",*/html";
  fuzz::require(web::prefers_json(padded) == json, "malformed entries change nothing", header);

  web::ErrorDocument document = web::make_error_document(code, header, header);
  if (json) {
    fuzz::require(document.content_type == "application/json", "JSON preferred, JSON given");
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(document.body, error);
    fuzz::require(!error && parsed.at("error").at("code").as_int64() == code, "the JSON document names the code");
  } else {
    fuzz::require(document.content_type == "text/html; charset=utf-8", "HTML otherwise");
    fuzz::require(document.body.find(std::to_string(code)) != std::string::npos, "the page names the code");
  }
  return 0;
}
