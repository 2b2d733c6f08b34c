// The quick reader of plain TOML documents against the general reader (toml++). The quick reader
// may decline anything; a document it accepts must be one toml++ accepts, with exactly the same
// keys, string values, arrays of tables and order of tables.
#include "fuzz/fuzz_support.h"
#include "pelk_common/flat_toml.h"
#include "pelk_common/toml_document.h"

namespace {

// Nesting is no concern here: the quick reader accepts only one level of tables.
constexpr std::size_t kNoNestingGuard = 1 << 20;

void require_same_table(const pelk::FlatTable& flat, const toml::table& general, std::size_t extra_keys,
                        std::string_view where) {
  using pelk::fuzz::require;
  require(general.size() == flat.strings.size() + extra_keys, "same number of keys", where);
  for (const auto& [key, value] : flat.strings) {
    const toml::node* node = general.get(key);
    require(node != nullptr, "key present in the general reader's table", key);
    require(node->is_string(), "value is a string for the general reader", key);
    require(node->as_string()->get() == value, "same string value", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelk;
  std::string_view text = fuzz::as_text(data, size);
  std::optional<FlatDocument> flat = read_flat_toml(text);
  if (!flat) return 0;

  auto general = parse_toml_document(text, kNoNestingGuard);
  if (!general) fuzz::fail("the quick reader accepted a document the general reader refuses", general.error().description);

  require_same_table(flat->root, *general, flat->table_arrays.size(), "root");
  for (const FlatTableArray& array : flat->table_arrays) {
    const toml::node* node = general->get(array.name);
    fuzz::require(node != nullptr && node->is_array_of_tables(), "an array of tables", array.name);
    const toml::array& tables = *node->as_array();
    fuzz::require(tables.size() == array.tables.size(), "same number of tables", array.name);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      require_same_table(array.tables[i], *tables.get(i)->as_table(), 0, array.name);
    }
  }
  return 0;
}
