// The compact form's entry of an attribute table, and a walk of a table's
// entries in slot order that reads that form in line: the library's writers
// walk the entries of every table they print, and a call per entry cost more
// than reading it. Internal to the document library.
#pragma once

#include <cstdint>
#include <string_view>

#include "../attribute_table.h"
#include "stored_bytes.h"

namespace document {

// One stored attribute of the compact form, 24 bytes. The key's tag holds
// the entry's slot (below 64 there).
struct AttributeTable::Entry {
  TaggedAddress key;
  const char* value;
  std::uint32_t keyLength;
  std::uint32_t valueLength;

  std::string_view keyView() const { return {key.address(), keyLength}; }
  std::string_view valueView() const { return {value, valueLength}; }
  std::uint32_t slot() const { return key.tag(); }
  void setSlot(std::uint32_t slot) { key.setTag(static_cast<std::uint8_t>(slot)); }
};

// What for (AttributeEntry e : entries(table)) visits, in the same order.
template <typename Visit>
void forEachEntry(const AttributeTable* table, Visit&& visit) {
  if (table == nullptr) return;
  table->checkRead();
  if (table->large_ != nullptr) {
    for (AttributeEntry entry : EntryRange(table)) visit(entry);
    return;
  }
  const AttributeTable::Entry* const end = table->entries_ + table->count_;
  for (const AttributeTable::Entry* e = table->entries_; e != end; ++e)
    visit(AttributeEntry{e->keyView(), e->valueView(), e->slot()});
}

}  // namespace document
