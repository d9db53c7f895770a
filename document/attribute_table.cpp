#include "attribute_table.h"

#include <bit>
#include <cstring>

#include "base/call_frame.h"
#include "base/error.h"
#include "detail/byte_scan.h"
#include "detail/document_arena.h"
#include "detail/stored_bytes.h"
#include "detail/table_entries.h"
#include "detail/table_in_arena.h"
#include "failures.h"

namespace document {

// A table of many attributes (the largest pages give one element a million)
// keeps each entry in 16 bytes, its strings as 32-bit offsets from a base
// address that the page's strings lie near. It is filled with a slot array
// of 4-byte entry numbers and the keys' hashes beside the entries. Its owner
// seals it once it is filled (see sealTable): the entries are put in slot
// order, and a bit per slot with a running count finds a slot's entry, so
// that while its text form is written it holds little more than its entries
// and the walk reads them in order. Assigning to it again unseals it.
struct AttributeTable::Large {
  // A string is an offset from base, or kFarString and its index in far.
  struct Entry {
    std::int32_t key;
    std::uint32_t keyLength;
    std::int32_t value;
    std::uint32_t valueLength;
  };
  // 64 slots of a sealed table: which are occupied, and the entries before.
  struct SlotWord {
    std::uint64_t occupied;
    std::uint64_t before;
  };
  static constexpr std::int32_t kFarString = INT32_MIN;

  Arena* arena;
  std::uintptr_t base;    // an address, as the strings lie in separate objects
  Entry* entries;         // insertion order while filled, slot order when sealed
  std::uint32_t* slots;   // while filled: 0 when free, else 1 + the entry's index
  std::uint32_t* hashes;  // while filled: the hash of each entry's key
  SlotWord* words;        // when sealed
  std::string_view* far;  // the strings that lie too far from base
  std::uint32_t farCount;
  std::uint32_t farRoom;

  bool sealed() const { return words != nullptr; }
  std::string_view view(std::int32_t at, std::uint32_t length) const {
    if (at == kFarString) return far[length];
    return {objectAt<const char>(base + static_cast<std::uintptr_t>(std::intptr_t{at})), length};
  }
  std::string_view keyOf(const Entry& e) const { return view(e.key, e.keyLength); }
  std::string_view valueOf(const Entry& e) const { return view(e.value, e.valueLength); }
  // Where a sealed table's occupied slot has its entry.
  std::uint32_t rankOf(std::uint32_t slot) const {
    const SlotWord& w = words[slot / 64];
    const std::uint64_t below = (std::uint64_t{1} << (slot % 64)) - 1;
    return static_cast<std::uint32_t>(w.before) +
           static_cast<std::uint32_t>(std::popcount(w.occupied & below));
  }
  bool occupied(std::uint32_t slot) const {
    return sealed() ? (words[slot / 64].occupied >> (slot % 64) & 1) != 0 : slots[slot] != 0;
  }
  std::uint32_t entryOf(std::uint32_t slot) const {
    return sealed() ? rankOf(slot) : slots[slot] - 1;
  }
};

namespace {

using Entry = AttributeTable::Entry;
using Large = AttributeTable::Large;

// Up to this many entries a scan of the sorted entries is cheaper than a slot
// array, and a table of one to three attributes stays a few dozen bytes. The
// compact form keeps slots in an entry's tag byte, so it must end before the
// first growth past 64 slots.
constexpr std::uint32_t kCompactLimit = 16;
// A slot array of 2^31 slots still has its size in 32 bits; no page gets near.
constexpr std::uint8_t kLargestCapacityLog2 = 31;

static_assert(sizeof(Entry) == 24 && sizeof(Large::Entry) == 16,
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

bool sameKey(std::string_view stored, std::string_view key) {
  return stored.size() == key.size() && scan::sameBytes(stored.data(), key.data(), key.size());
}

// hashKey's work, in line where a table is filled, as most reads fill one.
[[gnu::always_inline]] inline std::uint32_t hashOf(std::string_view key);

// The large form's work, below the traced routines.
constexpr std::uint32_t kNotFound = ~std::uint32_t{0};
std::uint32_t findLarge(const Large& large, std::uint8_t capacityLog2, std::string_view key,
                        std::uint32_t hash);
Large* makeLarge(Arena& arena, const Entry* entries, std::uint32_t count, std::uint32_t capacity);
// Out of line, so that clearing and sealing a small table, once per read
// table, save no registers for them.
[[gnu::noinline]] void releaseLarge(Large* large, std::uint32_t count, std::uint32_t capacity);
[[gnu::noinline]] void seal(Large& large, std::uint32_t count, std::uint32_t capacity);
void unseal(Large& large, std::uint32_t count, std::uint32_t capacity);
void reserveLarge(Large& large, std::uint32_t count);
void store(Large& large, std::string_view bytes, std::uint32_t length, std::int32_t& at,
           std::uint32_t& field);
std::uint32_t* zeroedSlots(Arena& arena, std::uint32_t capacity);

}  // namespace

AttributeTable::Entry* AttributeTable::find(std::string_view key) const {
  if (large_ != nullptr) return nullptr;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (sameKey(entries_[i].keyView(), key)) return &entries_[i];
  }
  return nullptr;
}

void AttributeTable::reserveOneMore(Arena& arena) {
  const std::uint32_t room = roomFor(count_);
  if (count_ < room) return;
  const std::uint32_t grownRoom = roomFor(count_ + 1);
  auto* grown = static_cast<Entry*>(arena.allocateArray(grownRoom * sizeof(Entry)));
  if (count_ > 0) std::memcpy(grown, entries_, count_ * sizeof(Entry));
  if (entries_ != nullptr) arena.releaseArray(entries_, room * sizeof(Entry));
  entries_ = grown;
}

// A table past kCompactLimit entries moves to the large form, whose slot
// array keeps its operations constant time.
void AttributeTable::toLarge(Arena& arena) {
  large_ = makeLarge(arena, entries_, count_, std::uint32_t{1} << capacityLog2_);
  arena.releaseArray(entries_, roomFor(count_) * sizeof(Entry));
  entries_ = nullptr;
}

// Doubles the slot array and places the entries again, visiting them in their
// old slot order: that visit order decides who wins a shared home slot.
void AttributeTable::grow() {
  SCRAP_FRAME("grow");
  SCRAP_ASSERT(capacityLog2_ < kLargestCapacityLog2, "attribute table too large");
  const std::uint32_t oldCapacity = std::uint32_t{1} << capacityLog2_;
  const std::uint32_t capacity = oldCapacity * 2;
  const std::uint32_t mask = capacity - 1;
  std::uint32_t* slots = zeroedSlots(*large_->arena, capacity);
  for (std::uint32_t old = 0; old < oldCapacity; ++old) {
    if (large_->slots[old] == 0) continue;
    std::uint32_t i = large_->hashes[large_->slots[old] - 1] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = large_->slots[old];
  }
  large_->arena->releaseArray(large_->slots, oldCapacity * sizeof(std::uint32_t));
  large_->slots = slots;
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

bool AttributeTable::replaceLarge(std::string_view key, std::uint32_t hash, std::string_view value,
                                  std::uint32_t valueLength) {
  if (large_->sealed()) unseal(*large_, count_, std::uint32_t{1} << capacityLog2_);
  const std::uint32_t e = findLarge(*large_, capacityLog2_, key, hash);
  if (e == kNotFound) return false;
  store(*large_, value, valueLength, large_->entries[e].value, large_->entries[e].valueLength);
  return true;
}

void assign(Arena& arena, AttributeTable* table, std::string_view key, std::string_view value) {
  SCRAP_FRAME("assign");
  if (table == nullptr) return;  // the frame alone (see the reader's readAttributes)
  const std::uint32_t keyLength = lengthOf(key), valueLength = lengthOf(value);
  const std::uint32_t hash = hashKey(key);
  if (Entry* present = table->find(key)) {
    present->value = value.data();
    present->valueLength = valueLength;
    return;
  }
  if (table->large_ != nullptr && table->replaceLarge(key, hash, value, valueLength)) return;
  if (table->large_ == nullptr && table->count_ >= kCompactLimit) table->toLarge(arena);
  if (mustGrow(capacity(table), table->count_)) {  // only a large table gets this full
    SCRAP_LINE();
    table->grow();
  }
  if (table->large_ != nullptr) {
    table->insertLarge(key, value, keyLength, valueLength, hash);
  } else {
    table->reserveOneMore(arena);
    table->insertCompact({TaggedAddress(key.data(), 0), value.data(), keyLength, valueLength},
                         hash);
  }
  ++table->count_;
}

// Most tables are filled once, while empty, with a few attributes of
// distinct names: their slots are found in a word of occupied bits, and the
// entries go in slot order to one array of their final size. False, leaving
// the table as it was, when a name comes twice.
bool AttributeTable::fillEmpty(Arena& arena, const AttributePair* pairs, std::size_t count) {
  constexpr std::uint32_t kSlots = std::uint32_t{1} << kNewCapacityLog2;
  static_assert(kSlots == 64, "a new table's slots are the bits of one word");
  static_assert(kCompactLimit < kSlots, "so that a free slot is always left");
  std::uint32_t keyLengths[kCompactLimit], valueLengths[kCompactLimit];
  std::uint8_t pairAt[kSlots];
  std::uint64_t occupied = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = pairs[i].key();
    keyLengths[i] = lengthOf(key);
    valueLengths[i] = lengthOf(pairs[i].value());
    for (std::size_t j = 0; j < i; ++j) {
      if (sameKey(pairs[j].key(), key)) return false;
    }
    // Bit k of the rotated free slots is slot home + k: the probe's stop.
    const std::uint32_t home = hashOf(key) & (kSlots - 1);
    const auto slot = (home + static_cast<std::uint32_t>(
                                  std::countr_zero(std::rotr(~occupied, static_cast<int>(home))))) &
                      (kSlots - 1);
    occupied |= std::uint64_t{1} << slot;
    pairAt[slot] = static_cast<std::uint8_t>(i);
  }
  entries_ = static_cast<Entry*>(
      arena.allocateArray(roomFor(static_cast<std::uint32_t>(count)) * sizeof(Entry)));
  Entry* next = entries_;
  for (std::uint64_t left = occupied; left != 0; left &= left - 1) {
    const auto slot = static_cast<std::uint32_t>(std::countr_zero(left));
    const std::size_t i = pairAt[slot];
    *next++ = {TaggedAddress(pairs[i].keyBytes, static_cast<std::uint8_t>(slot)),
               pairs[i].valueBytes, keyLengths[i], valueLengths[i]};
  }
  count_ = static_cast<std::uint32_t>(count);
  return true;
}

void assignAll(Arena& arena, AttributeTable* table, const AttributePair* pairs, std::size_t count) {
  if (count == 0) return;
  if (table != nullptr && table->count_ == 0 && table->entries_ == nullptr &&
      table->large_ == nullptr && table->capacityLog2_ == AttributeTable::kNewCapacityLog2 &&
      count <= kCompactLimit) {
    // The frame that the first assign would have entered.
    SCRAP_FRAME("assign");
    if (table->fillEmpty(arena, pairs, count)) return;
  }
  for (std::size_t i = 0; i < count; ++i) assign(arena, table, pairs[i].key(), pairs[i].value());
}

bool containsKey(const AttributeTable* table, std::string_view key) {
  return table != nullptr && table->findValue(key, nullptr);
}

std::string_view lookup(const AttributeTable* table, std::string_view key) {
  SCRAP_FRAME("lookup");
  if (table != nullptr) {
    std::string_view value;
    const bool found = table->findValue(key, &value);
    if (found) return value;
  }
  base::raise(failure::keyNotFound, key);
}

bool lookupIfPresent(const AttributeTable* table, std::string_view key, std::string_view& value) {
  return table != nullptr && table->findValue(key, &value);
}

bool AttributeTable::findValue(std::string_view key, std::string_view* value) const {
  checkRead();
  if (large_ != nullptr) return findLargeValue(key, value);
  const Entry* e = find(key);
  if (e != nullptr && value != nullptr) *value = e->valueView();
  return e != nullptr;
}

// Out of line, so that the lookups of most tables save no registers for it.
[[gnu::noinline]] bool AttributeTable::findLargeValue(std::string_view key,
                                                      std::string_view* value) const {
  // Lookups and walks work in either form; only the owner seals.
  const std::uint32_t e = findLarge(*large_, capacityLog2_, key, hashKey(key));
  if (e != kNotFound && value != nullptr) *value = large_->valueOf(large_->entries[e]);
  return e != kNotFound;
}

void AttributeTable::insertLarge(std::string_view key, std::string_view value,
                                 std::uint32_t keyLength, std::uint32_t valueLength,
                                 std::uint32_t hash) {
  Large& large = *large_;
  reserveLarge(large, count_);
  Large::Entry& e = large.entries[count_];
  store(large, key, keyLength, e.key, e.keyLength);
  store(large, value, valueLength, e.value, e.valueLength);
  large.hashes[count_] = hash;
  const std::uint32_t mask = (std::uint32_t{1} << capacityLog2_) - 1;
  std::uint32_t i = hash & mask;
  while (large.slots[i] != 0) i = (i + 1) & mask;
  large.slots[i] = count_ + 1;
}

std::int64_t count(const AttributeTable* table) {
  if (table == nullptr) return 0;
  table->checkRead();
  return table->count_;
}

std::int64_t capacity(const AttributeTable* table) {
  if (table == nullptr) return 0;
  table->checkRead();
  return std::int64_t{1} << table->capacityLog2_;
}

#if SCRAP_CHECKED_SCRATCH
void AttributeTable::checkRead() const {
  if (stamp_.reads != nullptr && *stamp_.reads != stamp_.read)
    base::raise(failure::staleScratchTable);
}
#endif

void stampRead(AttributeTable* table, const std::uint64_t* reads) {
#if SCRAP_CHECKED_SCRATCH
  table->stamp_ = {reads, *reads};
#else
  (void)table;
  (void)reads;
#endif
}

AttributeEntry AttributeTable::entryAt(std::uint32_t at, std::uint32_t rank) const {
  if (large_ == nullptr)
    return {entries_[at].keyView(), entries_[at].valueView(), entries_[at].slot()};
  // Sealed, the entries are in slot order.
  const Large::Entry& e = large_->entries[large_->sealed() ? rank : large_->slots[at] - 1];
  return {large_->keyOf(e), large_->valueOf(e), at};
}

std::uint32_t AttributeTable::occupiedInLarge(std::uint32_t at) const {
  const std::uint32_t end = std::uint32_t{1} << capacityLog2_;
  if (!large_->sealed()) {
    while (at < end && large_->slots[at] == 0) ++at;
    return at;
  }
  while (at < end) {
    const std::uint64_t bits = large_->words[at / 64].occupied >> (at % 64);
    if (bits != 0) return at + static_cast<std::uint32_t>(std::countr_zero(bits));
    at = (at / 64 + 1) * 64;
  }
  return end;
}

void sealTable(AttributeTable* table) {
  if (table->large_ != nullptr && !table->large_->sealed())
    seal(*table->large_, table->count_, std::uint32_t{1} << table->capacityLog2_);
}

std::uint32_t AttributeTable::endPosition() const {
  return large_ == nullptr ? count_ : std::uint32_t{1} << capacityLog2_;
}

AttributeTable* newAttributeTable(Arena& arena) {
  return new (arena.allocate(sizeof(AttributeTable), alignof(AttributeTable))) AttributeTable();
}

void clearTable(Arena& arena, AttributeTable* table) {
  if (table->entries_ != nullptr)
    arena.releaseArray(table->entries_, roomFor(table->count_) * sizeof(Entry));
  if (table->large_ != nullptr)
    releaseLarge(table->large_, table->count_, std::uint32_t{1} << table->capacityLog2_);
#if SCRAP_CHECKED_SCRATCH
  // A table emptied for a later read stays stale for whoever still holds it.
  const AttributeTable::ReadStamp stamp = table->stamp_;
  *table = AttributeTable();
  table->stamp_ = stamp;
#else
  *table = AttributeTable();
#endif
}

void assign(Document& doc, AttributeTable* table, std::string_view key, std::string_view value) {
  assign(arenaOf(doc), table, key, value);
}

std::size_t tableBytes(const AttributeTable* table) {
  if (table == nullptr) return 0;
  const std::size_t room = roomFor(table->count_);
  if (table->large_ == nullptr) return sizeof(AttributeTable) + room * sizeof(Entry);
  const Large& large = *table->large_;
  const std::size_t capacity = std::size_t{1} << table->capacityLog2_;
  std::size_t bytes = sizeof(AttributeTable) + sizeof(Large) + room * sizeof(Large::Entry) +
                      large.farRoom * sizeof(std::string_view);
  if (large.sealed()) return bytes + capacity / 64 * sizeof(Large::SlotWord);
  return bytes + capacity * sizeof(std::uint32_t) + room * sizeof(std::uint32_t);
}

std::uint32_t hashKey(std::string_view key) {
  return hashOf(key);
}

namespace {

std::uint32_t hashOf(std::string_view key) {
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

}  // namespace

namespace {

std::uint32_t* zeroedSlots(Arena& arena, std::uint32_t capacity) {
  auto* slots = static_cast<std::uint32_t*>(arena.allocateArray(capacity * sizeof(std::uint32_t)));
  std::memset(slots, 0, capacity * sizeof(std::uint32_t));
  return slots;
}

std::uint32_t findLarge(const Large& large, std::uint8_t capacityLog2, std::string_view key,
                        std::uint32_t hash) {
  const std::uint32_t mask = (std::uint32_t{1} << capacityLog2) - 1;
  for (std::uint32_t i = hash & mask; large.occupied(i); i = (i + 1) & mask) {
    const std::uint32_t e = large.entryOf(i);
    // While filled, the hashes spare reading most other keys.
    if (!large.sealed() && large.hashes[e] != hash) continue;
    if (sameKey(large.keyOf(large.entries[e]), key)) return e;
  }
  return kNotFound;
}

void store(Large& large, std::string_view bytes, std::uint32_t length, std::int32_t& at,
           std::uint32_t& field) {
  field = length;
  const auto offset = static_cast<std::int64_t>(addressOf(bytes.data()) - large.base);
  if (bytes.empty() || (offset > Large::kFarString && offset <= INT32_MAX)) {
    at = bytes.empty() ? 0 : static_cast<std::int32_t>(offset);
    return;
  }
  if (large.farCount == large.farRoom) {
    const std::uint32_t room = large.farRoom == 0 ? 4 : 2 * large.farRoom;
    auto* grown =
        static_cast<std::string_view*>(large.arena->allocateArray(room * sizeof(*large.far)));
    for (std::uint32_t i = 0; i < large.farCount; ++i) grown[i] = large.far[i];
    if (large.far != nullptr)
      large.arena->releaseArray(large.far, large.farRoom * sizeof(*large.far));
    large.far = grown;
    large.farRoom = room;
  }
  large.far[large.farCount] = bytes;
  at = Large::kFarString;
  field = large.farCount++;
}

// From the compact entries, sorted by slot.
Large* makeLarge(Arena& arena, const Entry* entries, std::uint32_t count, std::uint32_t capacity) {
  auto* large = static_cast<Large*>(arena.allocateArray(sizeof(Large)));
  *large = Large{};
  large->arena = &arena;
  large->base = addressOf(entries[0].key.address());
  const std::uint32_t room = roomFor(count);
  large->entries = static_cast<Large::Entry*>(arena.allocateArray(room * sizeof(Large::Entry)));
  large->hashes = static_cast<std::uint32_t*>(arena.allocateArray(room * sizeof(std::uint32_t)));
  large->slots = zeroedSlots(arena, capacity);
  for (std::uint32_t i = 0; i < count; ++i) {
    Large::Entry& e = large->entries[i];
    store(*large, entries[i].keyView(), entries[i].keyLength, e.key, e.keyLength);
    store(*large, entries[i].valueView(), entries[i].valueLength, e.value, e.valueLength);
    large->hashes[i] = hashKey(entries[i].keyView());
    large->slots[entries[i].slot()] = i + 1;
  }
  return large;
}

void releaseLarge(Large* large, std::uint32_t count, std::uint32_t capacity) {
  Arena& arena = *large->arena;
  const std::uint32_t room = roomFor(count);
  arena.releaseArray(large->entries, room * sizeof(Large::Entry));
  if (large->hashes != nullptr) arena.releaseArray(large->hashes, room * sizeof(std::uint32_t));
  if (large->slots != nullptr) arena.releaseArray(large->slots, capacity * sizeof(std::uint32_t));
  if (large->words != nullptr)
    arena.releaseArray(large->words, capacity / 64 * sizeof(Large::SlotWord));
  if (large->far != nullptr) arena.releaseArray(large->far, large->farRoom * sizeof(*large->far));
  arena.releaseArray(large, sizeof(Large));
}

void reserveLarge(Large& large, std::uint32_t count) {
  const std::uint32_t room = roomFor(count);
  if (count < room) return;
  SCRAP_ASSERT(room < (std::uint32_t{1} << kLargestCapacityLog2), "attribute table too large");
  const std::uint32_t grownRoom = roomFor(count + 1);
  Arena& arena = *large.arena;
  auto* entries = static_cast<Large::Entry*>(arena.allocateArray(grownRoom * sizeof(Large::Entry)));
  std::memcpy(entries, large.entries, count * sizeof(Large::Entry));
  arena.releaseArray(large.entries, room * sizeof(Large::Entry));
  large.entries = entries;
  auto* hashes =
      static_cast<std::uint32_t*>(arena.allocateArray(grownRoom * sizeof(std::uint32_t)));
  std::memcpy(hashes, large.hashes, count * sizeof(std::uint32_t));
  arena.releaseArray(large.hashes, room * sizeof(std::uint32_t));
  large.hashes = hashes;
}

// Puts the entries in slot order and drops the slot array and the hashes.
void seal(Large& large, std::uint32_t count, std::uint32_t capacity) {
  Arena& arena = *large.arena;
  arena.releaseArray(large.hashes, roomFor(count) * sizeof(std::uint32_t));
  large.hashes = nullptr;
  auto* words =
      static_cast<Large::SlotWord*>(arena.allocateArray(capacity / 64 * sizeof(Large::SlotWord)));
  // The slot array becomes, in place, the old index of each entry in slot order.
  std::uint32_t* order = large.slots;
  std::uint32_t rank = 0;
  for (std::uint32_t slot = 0; slot < capacity; ++slot) {
    if (slot % 64 == 0) words[slot / 64] = {0, rank};
    if (large.slots[slot] == 0) continue;
    words[slot / 64].occupied |= std::uint64_t{1} << (slot % 64);
    order[rank++] = large.slots[slot] - 1;
  }
  // Each cycle of the permutation is followed once; a place done points at itself.
  Large::Entry* entries = large.entries;
  for (std::uint32_t start = 0; start < count; ++start) {
    if (order[start] == start) continue;
    const Large::Entry first = entries[start];
    std::uint32_t at = start;
    for (;;) {
      const std::uint32_t from = order[at];
      order[at] = at;
      if (from == start) {
        entries[at] = first;
        break;
      }
      entries[at] = entries[from];
      at = from;
    }
  }
  arena.releaseArray(large.slots, capacity * sizeof(std::uint32_t));
  large.slots = nullptr;
  large.words = words;
}

// The slot array and the hashes again, for another assign: the slot order
// becomes the entries' order.
void unseal(Large& large, std::uint32_t count, std::uint32_t capacity) {
  Arena& arena = *large.arena;
  std::uint32_t* slots = zeroedSlots(arena, capacity);
  auto* hashes =
      static_cast<std::uint32_t*>(arena.allocateArray(roomFor(count) * sizeof(std::uint32_t)));
  for (std::uint32_t slot = 0; slot < capacity; ++slot) {
    if (!large.occupied(slot)) continue;
    const std::uint32_t e = large.rankOf(slot);
    slots[slot] = e + 1;
    hashes[e] = hashKey(large.keyOf(large.entries[e]));
  }
  arena.releaseArray(large.words, capacity / 64 * sizeof(Large::SlotWord));
  large.words = nullptr;
  large.slots = slots;
  large.hashes = hashes;
}

}  // namespace

}  // namespace document
