#include "pelk_common/flat_toml.h"

#include "pelk_common/utf8.h"

#include <algorithm>
#include <cstddef>

namespace pelk {
namespace {

// Duplicate keys are found by comparing each key with the earlier ones of its table; longer
// tables, and documents with more arrays of tables, go to the general reader.
constexpr std::size_t kMaxKeysPerTable = 64;
constexpr std::size_t kMaxTableArrays = 16;

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The control characters TOML forbids in strings and comments: all but the tab.
bool is_forbidden_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) { document_.root.strings.reserve(8); }

  std::optional<FlatDocument> read() {
    FlatTable* table = &document_.root;
    while (at_ < text_.size()) {
      skip_blanks();
      if (at_ == text_.size()) break;
      char c = text_[at_];
      bool read_line = false;
      if (c == '\n' || c == '#') {
        read_line = true;
      } else if (c == '[') {
        table = read_header();
        read_line = table != nullptr;
      } else {
        read_line = read_key_value(*table);
      }
      if (!read_line || !finish_line()) return std::nullopt;
    }
    return std::move(document_);
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }

  std::string_view bare_key() {
    std::size_t start = at_;
    while (at_ < text_.size() && is_bare_key_char(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  bool consume(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // "[[name]]": the header of the next table of an array of tables.
  FlatTable* read_header() {
    if (!consume("[[")) return nullptr;
    std::string_view name = bare_key();
    if (name.empty() || !consume("]]")) return nullptr;
    if (document_.root.find(name)) return nullptr;  // a key and an array of the same name
    auto array = std::find_if(document_.table_arrays.begin(), document_.table_arrays.end(),
                              [&](const FlatTableArray& candidate) { return candidate.name == name; });
    if (array == document_.table_arrays.end()) {
      if (document_.table_arrays.size() == kMaxTableArrays) return nullptr;
      array = document_.table_arrays.insert(document_.table_arrays.end(), FlatTableArray{name, {}});
    }
    FlatTable& table = array->tables.emplace_back();
    table.strings.reserve(4);
    return &table;
  }

  // key = "text without escapes"
  bool read_key_value(FlatTable& table) {
    std::string_view key = bare_key();
    if (key.empty()) return false;
    skip_blanks();
    if (!consume("=")) return false;
    skip_blanks();
    if (!consume("\"")) return false;
    std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\' || is_forbidden_control(text_[at_])) return false;
      ++at_;
    }
    if (at_ == text_.size()) return false;
    std::string_view value = text_.substr(start, at_ - start);
    ++at_;
    if (table.strings.size() == kMaxKeysPerTable || table.find(key)) return false;
    table.strings.emplace_back(key, value);
    return true;
  }

  // After a line's content: blanks, an optional comment, then a line feed or the end of the text.
  bool finish_line() {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == '#') {
      for (++at_; at_ < text_.size() && text_[at_] != '\n'; ++at_) {
        if (is_forbidden_control(text_[at_])) return false;
      }
    }
    if (at_ == text_.size()) return true;
    return consume("\n");
  }

  std::string_view text_;
  std::size_t at_ = 0;
  FlatDocument document_;
};

}  // namespace

std::optional<std::string_view> FlatTable::find(std::string_view key) const {
  for (const auto& [name, value] : strings) {
    if (name == key) return value;
  }
  return std::nullopt;
}

const FlatTableArray* FlatDocument::find_array(std::string_view name) const {
  for (const FlatTableArray& array : table_arrays) {
    if (array.name == name) return &array;
  }
  return nullptr;
}

std::optional<FlatDocument> read_flat_toml(std::string_view text) {
  // Checked once for the whole text: strings and comments may then hold any character but the
  // forbidden controls, as in TOML.
  if (!is_valid_utf8(text)) return std::nullopt;
  return FlatReader(text).read();
}

}  // namespace pelk
