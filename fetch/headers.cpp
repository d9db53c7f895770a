#include "headers.h"

namespace fetch {

namespace {

// Up to this many names a linear scan beats hashing; replies rarely carry more.
constexpr std::size_t kLinearScanNames = 16;

char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsFolded(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (stored[i] != fold(name[i])) return false;
  }
  return true;
}

// FNV-1a over the folded bytes, so any spelling of a name finds its slot.
std::uint32_t hashFolded(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(fold(c));
    h *= 16777619u;
  }
  return h;
}

std::string folded(std::string_view name) {
  std::string result(name);
  for (char& c : result) c = fold(c);
  return result;
}

}  // namespace

std::int64_t HeaderTable::indexOf(std::string_view name) const {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (equalsFolded(entries_[i].name, name)) return static_cast<std::int64_t>(i);
    }
    return -1;
  }
  std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hashFolded(name) & mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots_[s];
    if (slot == 0) return -1;
    if (equalsFolded(entries_[slot - 1].name, name)) return slot - 1;
  }
}

void HeaderTable::indexEntry(std::size_t entry) {
  if (entries_.size() <= kLinearScanNames) return;
  // Keep the index at most half full; rebuild it whenever it doubles.
  if (slots_.size() < 2 * entries_.size()) {
    std::size_t capacity = 64;
    while (capacity < 4 * entries_.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t mask = capacity - 1;
      std::size_t s = hashFolded(entries_[i].name) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<std::uint32_t>(i + 1);
    }
    return;
  }
  std::size_t mask = slots_.size() - 1;
  std::size_t s = hashFolded(entries_[entry].name) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(entry + 1);
}

void HeaderTable::add(std::string_view name, std::string_view value) {
  std::int64_t at = indexOf(name);
  if (at >= 0) {
    entries_[static_cast<std::size_t>(at)].later.emplace_back(value);
    return;
  }
  entries_.push_back(Entry{folded(name), std::string(value), {}});
  indexEntry(entries_.size() - 1);
}

void HeaderTable::set(std::string_view name, std::string_view value) {
  std::int64_t at = indexOf(name);
  if (at >= 0) {
    Entry& entry = entries_[static_cast<std::size_t>(at)];
    entry.first = value;
    entry.later.clear();
    return;
  }
  entries_.push_back(Entry{folded(name), std::string(value), {}});
  indexEntry(entries_.size() - 1);
}

const HeaderTable::Entry* HeaderTable::find(std::string_view name) const {
  std::int64_t at = indexOf(name);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)];
}

HeaderTable newHeaderTable() {
  return HeaderTable();
}

void addHeader(HeaderTable& table, std::string_view name, std::string_view value) {
  table.add(name, value);
}

void setHeader(HeaderTable& table, std::string_view name, std::string_view value) {
  table.set(name, value);
}

bool hasHeader(const HeaderTable& table, std::string_view name) {
  return table.find(name) != nullptr;
}

std::string_view firstValue(const HeaderTable& table, std::string_view name) {
  const HeaderTable::Entry* entry = table.find(name);
  return entry == nullptr ? std::string_view() : std::string_view(entry->first);
}

std::int64_t headerCount(const HeaderTable& table) {
  return table.size();
}

}  // namespace fetch
