#include "headers.h"

#include "base/ascii.h"

namespace fetch {

namespace {

// Up to this many names a linear scan beats hashing; replies rarely carry more.
constexpr std::size_t kLinearScanNames = 16;
// The index has at least this many slots. Once it would be more than half
// full it is rebuilt a quarter full, so probes stay short.
constexpr std::size_t kFirstIndexSize = 64;
constexpr std::size_t kSlotsPerNameAtLeast = 2;
constexpr std::size_t kSlotsPerNameAtRebuild = 4;
// The 32-bit FNV-1a parameters.
constexpr std::uint32_t kFnvOffsetBasis = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

// Stored names are folded already; only the looked-up name needs folding.
bool equalsFolded(std::string_view stored, std::string_view name) {
  return base::equalsIgnoringCase(stored, name);
}

// FNV-1a over the folded bytes, so any spelling of a name finds its slot.
std::uint32_t hashFolded(std::string_view name) {
  std::uint32_t h = kFnvOffsetBasis;
  for (char c : name) {
    h ^= static_cast<unsigned char>(base::lowerAscii(c));
    h *= kFnvPrime;
  }
  return h;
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

void HeaderTable::addName(std::string_view name, std::string_view value) {
  entries_.push_back(Entry{base::lowerAscii(name), std::string(value), {}});
  indexEntry(entries_.size() - 1);
}

void HeaderTable::indexEntry(std::size_t entry) {
  if (entries_.size() <= kLinearScanNames) return;
  // Keep the index at most half full; rebuild it whenever it doubles.
  if (slots_.size() < kSlotsPerNameAtLeast * entries_.size()) {
    std::size_t capacity = kFirstIndexSize;
    while (capacity < kSlotsPerNameAtRebuild * entries_.size()) capacity *= 2;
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

const HeaderTable::Entry* HeaderTable::find(std::string_view name) const {
  std::int64_t at = indexOf(name);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)];
}

HeaderTable newHeaderTable() {
  return HeaderTable();
}

void addHeader(HeaderTable& table, std::string_view name, std::string_view value) {
  std::int64_t at = table.indexOf(name);
  if (at >= 0) {
    table.entries_[static_cast<std::size_t>(at)].later.emplace_back(value);
    return;
  }
  table.addName(name, value);
}

void setHeader(HeaderTable& table, std::string_view name, std::string_view value) {
  std::int64_t at = table.indexOf(name);
  if (at >= 0) {
    HeaderTable::Entry& entry = table.entries_[static_cast<std::size_t>(at)];
    entry.first = value;
    entry.later.clear();
    return;
  }
  table.addName(name, value);
}

bool hasHeader(const HeaderTable& table, std::string_view name) {
  return table.find(name) != nullptr;
}

std::string_view firstValue(const HeaderTable& table, std::string_view name) {
  const HeaderTable::Entry* entry = table.find(name);
  return entry == nullptr ? std::string_view() : std::string_view(entry->first);
}

std::int64_t headerCount(const HeaderTable& table) {
  return static_cast<std::int64_t>(table.entries_.size());
}

}  // namespace fetch
