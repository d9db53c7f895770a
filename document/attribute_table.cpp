#include "attribute_table.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/call_frame.h"
#include "base/error.h"
#include "failures.h"
#include "tree.h"

namespace document {

namespace {

// Up to this many entries a scan of the sorted entries is cheaper than a slot
// array, and a table of one to three attributes stays a few dozen bytes.
constexpr std::uint32_t kCompactLimit = 16;
// A slot array of 2^31 slots still has its size in 32 bits; no page gets near.
constexpr std::uint8_t kLargestCapacityLog2 = 31;

static_assert(sizeof(AttributeTable::Entry) == 24 && sizeof(AttributeTable) == 24,
              "most elements have a table of one to three entries; keep both small");

// The entries array holds exactly one to four entries (most tables), then
// doubles.
std::uint32_t roomFor(std::uint32_t count) {
  return count <= 4 ? count : std::bit_ceil(count);
}

std::uint32_t rotateLeft(std::uint32_t x, int r) {
  return (x << r) | (x >> (32 - r));
}

std::uint32_t lengthOf(std::string_view bytes) {
  return static_cast<std::uint32_t>(base::checkedRange(static_cast<std::int64_t>(bytes.size()), 0,
                                                       std::numeric_limits<std::uint32_t>::max()));
}

bool mustGrow(std::int64_t capacity, std::int64_t count) {
  return 2 * capacity < 3 * count || capacity - count < 4;
}

bool sameKey(const AttributeTable::Entry& e, std::string_view key) {
  return e.keyLength == key.size() &&
         (key.empty() || std::memcmp(e.key().data(), key.data(), key.size()) == 0);
}

}  // namespace

std::uint32_t hashKey(std::string_view key) {
  constexpr std::uint32_t c1 = 0xcc9e2d51;
  constexpr std::uint32_t c2 = 0x1b873593;
  const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t blocks = key.size() / 4;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    const unsigned char* b = bytes + 4 * i;
    std::uint32_t k = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                      std::uint32_t{b[3]} << 24;
    k *= c1;
    k = rotateLeft(k, 15);
    k *= c2;
    h ^= k;
    h = rotateLeft(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const unsigned char* tail = bytes + 4 * blocks;
  std::uint32_t k = 0;
  switch (key.size() & 3) {
    case 3:
      k ^= std::uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k ^= std::uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotateLeft(k, 15);
      k *= c2;
      h ^= k;
  }
  // The algorithm folds in the length as a 32-bit number.
  h ^= static_cast<std::uint32_t>(key.size());
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

AttributeTable::Entry* AttributeTable::find(std::string_view key, std::uint32_t hash) const {
  if (slots_ == nullptr) {
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (sameKey(entries_[i], key)) return &entries_[i];
    }
    return nullptr;
  }
  const std::uint32_t mask = (std::uint32_t{1} << capacityLog2_) - 1;
  for (std::uint32_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if (slotHash(slots_[i]) != hash) continue;
    Entry& e = entries_[slotEntry(slots_[i])];
    if (sameKey(e, key)) return &e;
  }
  return nullptr;
}

void AttributeTable::reserveOneMore(Document& doc) {
  const std::uint32_t room = roomFor(count_);
  if (count_ < room) return;
  SCRAP_ASSERT(room < (std::uint32_t{1} << kLargestCapacityLog2), "attribute table too large");
  const std::uint32_t grownRoom = roomFor(count_ + 1);
  auto* grown = static_cast<Entry*>(doc.allocateArray(grownRoom * sizeof(Entry)));
  if (count_ > 0) std::memcpy(grown, entries_, count_ * sizeof(Entry));
  if (entries_ != nullptr) doc.releaseArray(entries_, room * sizeof(Entry));
  entries_ = grown;
}

void AttributeTable::buildSlots(Document& doc) {
  const std::size_t capacity = std::size_t{1} << capacityLog2_;
  slots_ = static_cast<Slot*>(doc.allocateArray(capacity * sizeof(Slot)));
  std::memset(slots_, 0, capacity * sizeof(Slot));
  for (std::uint32_t i = 0; i < count_; ++i) {
    slots_[entries_[i].slot()] = makeSlot(hashKey(entries_[i].key()), i);
  }
}

// Doubles the slot array and places the entries again, visiting them in their
// old slot order: that visit order decides who wins a shared home slot.
void AttributeTable::grow(Document& doc) {
  SCRAP_FRAME("grow");
  SCRAP_ASSERT(capacityLog2_ < kLargestCapacityLog2, "attribute table too large");
  const std::uint32_t oldCapacity = std::uint32_t{1} << capacityLog2_;
  const std::uint32_t capacity = oldCapacity * 2;
  const std::uint32_t mask = capacity - 1;
  auto* slots = static_cast<Slot*>(doc.allocateArray(capacity * sizeof(Slot)));
  std::memset(slots, 0, capacity * sizeof(Slot));
  for (std::uint32_t old = 0; old < oldCapacity; ++old) {
    if (slots_[old] == 0) continue;
    std::uint32_t i = slotHash(slots_[old]) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slots_[old];
  }
  doc.releaseArray(slots_, oldCapacity * sizeof(Slot));
  slots_ = slots;
  ++capacityLog2_;
}

// Entries stay sorted by slot: the new one goes at its home slot or the first
// free slot after it, wrapping to the lowest free slot past the last one.
void AttributeTable::insertCompact(const Entry& entry, std::uint32_t hash) {
  const std::uint32_t capacity = std::uint32_t{1} << capacityLog2_;
  const std::uint32_t home = hash & (capacity - 1);
  std::uint32_t at = 0;
  while (at < count_ && entries_[at].slot() < home) ++at;
  std::uint32_t slot = home;
  while (at < count_ && entries_[at].slot() == slot) ++at, ++slot;
  if (slot == capacity) {
    at = 0;
    slot = 0;
    while (at < count_ && entries_[at].slot() == slot) ++at, ++slot;
  }
  std::memmove(entries_ + at + 1, entries_ + at, (count_ - at) * sizeof(Entry));
  entries_[at] = entry;
  entries_[at].setSlot(slot);
}

void AttributeTable::insertIntoSlots(const Entry& entry, std::uint32_t hash) {
  const std::uint32_t mask = (std::uint32_t{1} << capacityLog2_) - 1;
  std::uint32_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  entries_[count_] = entry;
  slots_[i] = makeSlot(hash, count_);
}

void assign(Document& doc, AttributeTable* table, std::string_view key, std::string_view value) {
  SCRAP_FRAME("assign");
  const std::uint32_t keyLength = lengthOf(key);
  const std::uint32_t valueLength = lengthOf(value);
  const std::uint32_t hash = hashKey(key);
  if (AttributeTable::Entry* present = table->find(key, hash)) {
    present->value = value.data();
    present->valueLength = valueLength;
    return;
  }
  if (table->slots_ == nullptr && table->count_ >= kCompactLimit) table->buildSlots(doc);
  if (mustGrow(capacity(table), table->count_)) {
    if (table->slots_ == nullptr) table->buildSlots(doc);
    SCRAP_LINE();
    table->grow(doc);
  }
  table->reserveOneMore(doc);
  const auto keyAddress = reinterpret_cast<std::uintptr_t>(key.data());
  SCRAP_ASSERT(keyAddress >> AttributeTable::Entry::kSlotShift == 0, "address out of range");
  const AttributeTable::Entry entry{keyAddress, value.data(), keyLength, valueLength};
  if (table->slots_ == nullptr)
    table->insertCompact(entry, hash);
  else
    table->insertIntoSlots(entry, hash);
  ++table->count_;
}

bool containsKey(const AttributeTable* table, std::string_view key) {
  // The compact form compares keys directly and needs no hash.
  return table != nullptr && table->find(key, table->slots_ ? hashKey(key) : 0) != nullptr;
}

std::string_view lookup(const AttributeTable* table, std::string_view key) {
  SCRAP_FRAME("lookup");
  if (table != nullptr) {
    if (const AttributeTable::Entry* e = table->find(key, table->slots_ ? hashKey(key) : 0)) {
      return {e->value, e->valueLength};
    }
  }
  base::raise(failure::keyNotFound, key);
}

std::int64_t count(const AttributeTable* table) {
  return table == nullptr ? 0 : table->count_;
}

std::int64_t capacity(const AttributeTable* table) {
  return table == nullptr ? 0 : std::int64_t{1} << table->capacityLog2_;
}

}  // namespace document
