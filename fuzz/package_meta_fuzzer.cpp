// Package.toml parsing: never a crash, and accepted metadata holds exactly the string values that
// the general TOML reader finds for its four keys.
#include "fuzz/fuzz_support.h"
#include "package/model.h"
#include "pelk_common/toml_document.h"

#include <boost/json/serialize.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view text = fuzz::as_text(data, size);
  auto meta = parse_package_meta(text);
  if (!meta) {
    fuzz::require(!meta.error().empty(), "a refusal says why");
    return 0;
  }
  (void)boost::json::serialize(to_json(*meta));

  auto document = parse_toml_document(text, 256);
  if (!document) fuzz::fail("accepted metadata that the general reader refuses", document.error().description);
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    if (const auto* text = document->get_as<std::string>(key)) return text->get();
    fuzz::require(document->get(key) == nullptr, "a listed key of another type is refused", key);
    return std::nullopt;
  };
  fuzz::require(value("id") == meta->id, "same id");
  fuzz::require(value("latest_build_date") == meta->latest_build_date, "same latest_build_date");
  fuzz::require(value("latest_build_status") == meta->latest_build_status, "same latest_build_status");
  fuzz::require(value("latest_build_id") == meta->latest_build_id, "same latest_build_id");
  return 0;
}
