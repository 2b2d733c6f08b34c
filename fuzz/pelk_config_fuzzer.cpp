// Pelk.toml parsing: never a crash, and an accepted configuration holds exactly the values that
// the general TOML reader finds in the document (whether the quick path or the general one read it).
#include "fuzz/fuzz_support.h"
#include "pelk_common/config.h"
#include "pelk_common/toml_document.h"

#include <boost/json/serialize.hpp>

namespace {

using pelk::fuzz::require;

std::optional<std::string> optional_string(const toml::table& table, std::string_view key) {
  if (const auto* text = table.get_as<std::string>(key)) return text->get();
  return std::nullopt;
}

// The Binary read from an element of `binaries` as the general reader sees it.
pelk::Binary binary_of(const toml::node& element) {
  if (const auto* table = element.as_table()) {
    return {optional_string(*table, "name").value_or("?"), optional_string(*table, "path").value_or("?")};
  }
  const toml::array& pair = *element.as_array();
  return {pair.get(0)->as_string()->get(), pair.get(1)->as_string()->get()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view text = fuzz::as_text(data, size);
  auto config = parse_pelk_config(text);
  if (!config) {
    require(!config.error().empty(), "a refusal says why");
    return 0;
  }
  (void)boost::json::serialize(to_json(*config));

  auto document = parse_toml_document(text, 256);
  if (!document) fuzz::fail("an accepted Pelk.toml that the general reader refuses", document.error().description);
  require(optional_string(*document, "name") == config->name, "same name");
  require(optional_string(*document, "description") == config->description, "same description");
  require(optional_string(*document, "remote_url") == config->remote_url, "same remote_url");
  const toml::array* binaries = document->get_as<toml::array>("binaries");
  require((binaries == nullptr ? 0 : binaries->size()) == config->binaries.size(), "same number of binaries");
  for (std::size_t i = 0; i < config->binaries.size(); ++i) {
    Binary expected = binary_of(*binaries->get(i));
    require(expected.name == config->binaries[i].name && expected.path == config->binaries[i].path,
            "same binary", config->binaries[i].name);
  }
  return 0;
}
