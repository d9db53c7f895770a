// One element's attributes: an open-addressing hash table whose slot order is
// the printed order. Hash (MurmurHash3 x86 32-bit, seed 0), 64 initial slots,
// linear probing and the growth rule are fixed, because the order reaches the
// user. Entries are stored compactly; slot order is derived from them.
// Every read operation accepts an absent (null) table as an empty one.
#pragma once

#include <cstdint>
#include <string_view>

namespace document {

class Document;

std::uint32_t hashKey(std::string_view key);

struct AttributeEntry {
  std::string_view key;
  std::string_view value;
};

class AttributeTable;

// assign stores views; the caller keeps the bytes alive (Document::keep).
void assign(Document& doc, AttributeTable* table, std::string_view key, std::string_view value);
bool containsKey(const AttributeTable* table, std::string_view key);
// Raises KeyError "key not found: " + key when the key is missing.
std::string_view lookup(const AttributeTable* table, std::string_view key);
std::int64_t count(const AttributeTable* table);

// Calls visit(entry) for each entry in ascending slot order.
template <typename Visit>
void forEachEntry(const AttributeTable* table, Visit&& visit);

}  // namespace document

#include "attribute_table_impl.h"  // the table layout, needed by forEachEntry
