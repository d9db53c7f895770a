// Header lines of a request or a reply: a multi-map whose names are folded to
// ASCII lower case, so every lookup ignores case and every name is sent in
// lower case. Values are kept byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fetch {

class HeaderTable {
 public:
  struct Entry {
    std::string name;                // folded
    std::string first;               // every name has at least one value
    std::vector<std::string> later;  // further values, in arrival order
  };

  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  // Null when the name is absent; name may be written in any case.
  const Entry* find(std::string_view name) const;
  std::int64_t size() const { return static_cast<std::int64_t>(entries_.size()); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::int64_t indexOf(std::string_view name) const;
  void indexEntry(std::size_t entry);

  std::vector<Entry> entries_;
  // Open-addressing index (entry number + 1, 0 for free), built only once a
  // table grows past a handful of names, where a linear scan stops paying.
  std::vector<std::uint32_t> slots_;
};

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

// Calls visit(name, value) for every pair: names in table order, each name's
// values in the order they were added.
template <typename Visit>
void forEachHeader(const HeaderTable& table, Visit&& visit) {
  for (const HeaderTable::Entry& entry : table.entries()) {
    visit(std::string_view(entry.name), std::string_view(entry.first));
    for (const std::string& value : entry.later) {
      visit(std::string_view(entry.name), std::string_view(value));
    }
  }
}

}  // namespace fetch
