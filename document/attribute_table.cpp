#include "attribute_table.h"

#include <bit>
#include <cstring>

#include "base/call_frame.h"
#include "base/error.h"
#include "detail/document_arena.h"
#include "detail/stored_bytes.h"
#include "detail/table_in_arena.h"
#include "failures.h"

namespace document {

// One stored attribute, 24 bytes. In the compact form the key's tag holds the
// entry's slot (below 64 there); growing, which only large tables do, hashes
// the keys again.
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

namespace {

using Entry = AttributeTable::Entry;
using Slot = std::uint64_t;

// Up to this many entries a scan of the sorted entries is cheaper than a slot
// array, and a table of one to three attributes stays a few dozen bytes. The
// compact form keeps slots in an entry's tag byte, so it must end before the
// first growth past 64 slots.
constexpr std::uint32_t kCompactLimit = 16;
// A slot array of 2^31 slots still has its size in 32 bits; no page gets near.
constexpr std::uint8_t kLargestCapacityLog2 = 31;

static_assert(sizeof(Entry) == 24,
              "most elements have one to three attributes; keep entries small");

// The entries array holds exactly as many entries as the table, up to this
// many (most tables), then doubles.
constexpr std::uint32_t kExactRoomLimit = 4;

std::uint32_t roomFor(std::uint32_t count) {
  return count <= kExactRoomLimit ? count : std::bit_ceil(count);
}

std::uint32_t rotateLeft(std::uint32_t x, int r) {
  return (x << r) | (x >> (32 - r));
}

// The growth rule: a table grows before its count would pass two thirds of
// its capacity, or leave fewer than kLeastFreeSlots free, so every probe
// sequence ends at a free slot.
constexpr std::int64_t kFillNumerator = 2;
constexpr std::int64_t kFillDenominator = 3;
constexpr std::int64_t kLeastFreeSlots = 4;

bool mustGrow(std::int64_t capacity, std::int64_t count) {
  return kFillNumerator * capacity < kFillDenominator * count || capacity - count < kLeastFreeSlots;
}

// A slot of the large form: the key's hash in the high half and 1 + the
// entry's index in the low half, so probes skip other keys without reading
// their entries and growing needs no new hashes.
std::uint32_t slotEntry(Slot slot) {
  return static_cast<std::uint32_t>(slot) - 1;
}
std::uint32_t slotHash(Slot slot) {
  return static_cast<std::uint32_t>(slot >> 32);
}
Slot makeSlot(std::uint32_t hash, std::uint32_t entry) {
  return (Slot{hash} << 32) | (entry + 1);
}

bool sameKey(const Entry& e, std::string_view key) {
  return e.keyLength == key.size() &&
         (key.empty() || std::memcmp(e.key.address(), key.data(), key.size()) == 0);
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

void AttributeTable::reserveOneMore(Arena& arena) {
  const std::uint32_t room = roomFor(count_);
  if (count_ < room) return;
  SCRAP_ASSERT(room < (std::uint32_t{1} << kLargestCapacityLog2), "attribute table too large");
  const std::uint32_t grownRoom = roomFor(count_ + 1);
  auto* grown = static_cast<Entry*>(arena.allocateArray(grownRoom * sizeof(Entry)));
  if (count_ > 0) std::memcpy(grown, entries_, count_ * sizeof(Entry));
  if (entries_ != nullptr) arena.releaseArray(entries_, room * sizeof(Entry));
  entries_ = grown;
}

void AttributeTable::buildSlots(Arena& arena) {
  const std::size_t capacity = std::size_t{1} << capacityLog2_;
  slots_ = static_cast<Slot*>(arena.allocateArray(capacity * sizeof(Slot)));
  std::memset(slots_, 0, capacity * sizeof(Slot));
  for (std::uint32_t i = 0; i < count_; ++i) {
    slots_[entries_[i].slot()] = makeSlot(hashKey(entries_[i].keyView()), i);
  }
}

// Doubles the slot array and places the entries again, visiting them in their
// old slot order: that visit order decides who wins a shared home slot.
void AttributeTable::grow(Arena& arena) {
  SCRAP_FRAME("grow");
  SCRAP_ASSERT(capacityLog2_ < kLargestCapacityLog2, "attribute table too large");
  const std::uint32_t oldCapacity = std::uint32_t{1} << capacityLog2_;
  const std::uint32_t capacity = oldCapacity * 2;
  const std::uint32_t mask = capacity - 1;
  auto* slots = static_cast<Slot*>(arena.allocateArray(capacity * sizeof(Slot)));
  std::memset(slots, 0, capacity * sizeof(Slot));
  for (std::uint32_t old = 0; old < oldCapacity; ++old) {
    if (slots_[old] == 0) continue;
    std::uint32_t i = slotHash(slots_[old]) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slots_[old];
  }
  arena.releaseArray(slots_, oldCapacity * sizeof(Slot));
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

void assign(Arena& arena, AttributeTable* table, std::string_view key, std::string_view value) {
  SCRAP_FRAME("assign");
  if (table == nullptr) return;  // the frame alone (see the reader's readAttributes)
  const std::uint32_t keyLength = lengthOf(key), valueLength = lengthOf(value);
  const std::uint32_t hash = hashKey(key);
  if (Entry* present = table->find(key, hash)) {
    present->value = value.data();
    present->valueLength = valueLength;
    return;
  }
  if (table->slots_ == nullptr && table->count_ >= kCompactLimit) table->buildSlots(arena);
  if (mustGrow(capacity(table), table->count_)) {
    if (table->slots_ == nullptr) table->buildSlots(arena);
    SCRAP_LINE();
    table->grow(arena);
  }
  table->reserveOneMore(arena);
  const Entry entry{TaggedAddress(key.data(), 0), value.data(), keyLength, valueLength};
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
    if (const Entry* e = table->find(key, table->slots_ ? hashKey(key) : 0)) {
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

AttributeEntry AttributeTable::entryAt(std::uint32_t at) const {
  if (slots_ == nullptr)
    return {entries_[at].keyView(), entries_[at].valueView(), entries_[at].slot()};
  const Entry& e = entries_[slotEntry(slots_[at])];
  return {e.keyView(), e.valueView(), at};
}

std::uint32_t AttributeTable::occupiedFrom(std::uint32_t at) const {
  if (slots_ == nullptr) return at;
  const std::uint32_t end = std::uint32_t{1} << capacityLog2_;
  while (at < end && slots_[at] == 0) ++at;
  return at;
}

std::uint32_t AttributeTable::endPosition() const {
  return slots_ == nullptr ? count_ : std::uint32_t{1} << capacityLog2_;
}

AttributeTable* newAttributeTable(Arena& arena) {
  return new (arena.allocate(sizeof(AttributeTable), alignof(AttributeTable))) AttributeTable();
}

void clearTable(Arena& arena, AttributeTable* table) {
  if (table->entries_ != nullptr)
    arena.releaseArray(table->entries_, roomFor(table->count_) * sizeof(Entry));
  if (table->slots_ != nullptr)
    arena.releaseArray(table->slots_, (std::size_t{1} << table->capacityLog2_) * sizeof(Slot));
  *table = AttributeTable();
}

void assign(Document& doc, AttributeTable* table, std::string_view key, std::string_view value) {
  assign(arenaOf(doc), table, key, value);
}

std::size_t tableBytes(const AttributeTable* table) {
  if (table == nullptr) return 0;
  std::size_t bytes = sizeof(AttributeTable) + roomFor(table->count_) * sizeof(Entry);
  if (table->slots_ != nullptr) bytes += (std::size_t{1} << table->capacityLog2_) * sizeof(Slot);
  return bytes;
}

}  // namespace document
