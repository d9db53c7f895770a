// Header lines of a request or a reply: a multi-map whose names are folded to
// ASCII lower case, so every lookup ignores case and every name is sent in
// lower case. Values are kept byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fetch {

class HeaderTable;

HeaderTable newHeaderTable();
// Appends value to the list of the folded name, creating the list if needed.
void addHeader(HeaderTable& table, std::string_view name, std::string_view value);
// Replaces the folded name's list by the single value.
void setHeader(HeaderTable& table, std::string_view name, std::string_view value);
bool hasHeader(const HeaderTable& table, std::string_view name);
// The first value of the name, or the empty text when it is absent. The view
// lives as long as the table is not changed.
std::string_view firstValue(const HeaderTable& table, std::string_view name);
// The number of names, not of values.
std::int64_t headerCount(const HeaderTable& table);

// Only the functions around it read or change a table.
class HeaderTable {
  friend void addHeader(HeaderTable&, std::string_view, std::string_view);
  friend void setHeader(HeaderTable&, std::string_view, std::string_view);
  friend bool hasHeader(const HeaderTable&, std::string_view);
  friend std::string_view firstValue(const HeaderTable&, std::string_view);
  friend std::int64_t headerCount(const HeaderTable&);
  template <typename Visit>
  friend void forEachHeader(const HeaderTable&, Visit&&);
  template <typename Visit>
  friend void forEachValue(const HeaderTable&, std::string_view, Visit&&);

  struct Entry {
    std::string name;                // folded
    std::string first;               // every name has at least one value
    std::vector<std::string> later;  // further values, in arrival order
  };

  // Null when the name is absent; name may be written in any case.
  const Entry* find(std::string_view name) const;
  std::int64_t indexOf(std::string_view name) const;
  // Adds a name that is not in the table yet, with its first value.
  void addName(std::string_view name, std::string_view value);
  void indexEntry(std::size_t entry);

  std::vector<Entry> entries_;
  // Open-addressing index (entry number + 1, 0 for free), built only once a
  // table grows past a handful of names, where a linear scan stops paying.
  std::vector<std::uint32_t> slots_;
};

// Calls visit(name, value) for every pair: names in table order, each name's
// values in the order they were added.
template <typename Visit>
void forEachHeader(const HeaderTable& table, Visit&& visit) {
  for (const HeaderTable::Entry& entry : table.entries_) {
    visit(std::string_view(entry.name), std::string_view(entry.first));
    for (const std::string& value : entry.later) {
      visit(std::string_view(entry.name), std::string_view(value));
    }
  }
}

// Calls visit(value) for every value of the name, in the order they were
// added; not at all when the name is absent.
template <typename Visit>
void forEachValue(const HeaderTable& table, std::string_view name, Visit&& visit) {
  const HeaderTable::Entry* entry = table.find(name);
  if (entry == nullptr) return;
  visit(std::string_view(entry->first));
  for (const std::string& value : entry->later) visit(std::string_view(value));
}

}  // namespace fetch
