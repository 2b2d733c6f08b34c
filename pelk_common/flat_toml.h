#pragma once
// A quick reader for the plain shape that almost every Pelk.toml and Package.toml has: bare keys
// with basic strings that hold no escapes, comments, blank lines and `[[name]]` headers. It reads
// such a document several times faster than the general TOML reader, and declines (nullopt)
// anything else, including every document with an error, so that the general reader stays the one
// that decides and words errors. A document it accepts is valid TOML with exactly these values.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {

// One table: its keys and string values (views into the document text), in document order.
struct FlatTable {
  std::vector<std::pair<std::string_view, std::string_view>> strings;

  // The value of `key`, or nullopt when the table has no such key.
  std::optional<std::string_view> find(std::string_view key) const;
};

// An array of tables: the name of its `[[name]]` headers and one table per header.
struct FlatTableArray {
  std::string_view name;
  std::vector<FlatTable> tables;
};

struct FlatDocument {
  FlatTable root;
  std::vector<FlatTableArray> table_arrays;  // in the order of their first header

  const FlatTableArray* find_array(std::string_view name) const;
};

// The document, when it has the plain shape and is valid; nullopt otherwise.
std::optional<FlatDocument> read_flat_toml(std::string_view text);

}  // namespace pelk
