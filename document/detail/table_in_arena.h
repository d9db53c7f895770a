// Attribute tables made and filled in an arena directly, where no Document is
// at hand (a table built from raw attributes after the parse), and what a
// table holds, for the footprint report. Internal to the document library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "document_arena.h"

namespace document {

class AttributeTable;

AttributeTable* newAttributeTable(Arena& arena);
// With a null table only enters assign's call frame and returns.
void assign(Arena& arena, AttributeTable* table, std::string_view key, std::string_view value);
// A key and its value, as assignAll takes them.
struct AttributePair {
  // Plain fields, so that an array of pairs waiting to be filled costs no store.
  const char* keyBytes;
  std::size_t keySize;
  const char* valueBytes;
  std::size_t valueSize;

  std::string_view key() const { return {keyBytes, keySize}; }
  std::string_view value() const { return {valueBytes, valueSize}; }
};
// The same as assign for each pair in order, in one call frame: an empty
// table of few pairs, as most elements have, is built in one allocation.
void assignAll(Arena& arena, AttributeTable* table, const AttributePair* pairs, std::size_t count);
// For a filled table that is then only read: a large one is put in the
// sealed form, which walks its entries in order and holds less. Assigning
// again unseals it.
void sealTable(AttributeTable* table);
// Marks a table as the newest read of a scratch whose count of reads is at
// reads: once that count moves on, using the table fails (in builds with
// SCRAP_CHECKED_SCRATCH; elsewhere it does nothing).
void stampRead(AttributeTable* table, const std::uint64_t* reads);
// Empties a table of arena, giving its arrays back for the next table to reuse.
void clearTable(Arena& arena, AttributeTable* table);

// The table itself, the room of its entries and its slot array, if any.
std::size_t tableBytes(const AttributeTable* table);

}  // namespace document
