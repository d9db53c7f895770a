// One element's attributes: an open-addressing hash table whose slot order is
// the printed order. Hash (MurmurHash3 x86 32-bit, seed 0), 64 initial slots,
// linear probing with wrap-around and the growth rule are fixed, because the
// order reaches the user.
//
// Most elements carry one to three attributes, so a table does not store its
// slots: it keeps its entries sorted by slot index and derives the order from
// them. Only a table with many entries builds a real slot array, so that large
// tables stay constant time per operation.
//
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
  std::uint32_t slot;  // index in the table's slots
};

class EntryRange;

class AttributeTable {
 public:
  // One stored attribute, 24 bytes. In the compact form the top byte of the
  // key's address word holds the entry's slot (below 64 there); growing, which
  // only large tables do, hashes the keys again.
  struct Entry {
    std::uint64_t keyAndSlot;
    const char* value;
    std::uint32_t keyLength;
    std::uint32_t valueLength;

    static constexpr int kSlotShift = 56;
    std::string_view key() const {
      return {reinterpret_cast<const char*>(keyAndSlot & ((std::uint64_t{1} << kSlotShift) - 1)),
              keyLength};
    }
    std::uint32_t slot() const { return static_cast<std::uint32_t>(keyAndSlot >> kSlotShift); }
    void setSlot(std::uint32_t slot) {
      keyAndSlot = (keyAndSlot & ((std::uint64_t{1} << kSlotShift) - 1)) | std::uint64_t{slot}
                                                                               << kSlotShift;
    }
  };

 private:
  friend class Document;
  friend class EntryRange;
  friend void assign(Document&, AttributeTable*, std::string_view, std::string_view);
  friend bool containsKey(const AttributeTable*, std::string_view);
  friend std::string_view lookup(const AttributeTable*, std::string_view);
  friend std::int64_t count(const AttributeTable*);
  friend std::int64_t capacity(const AttributeTable*);

  AttributeTable() = default;
  Entry* find(std::string_view key, std::uint32_t hash) const;
  void reserveOneMore(Document& doc);
  void buildSlots(Document& doc);
  void grow(Document& doc);
  void insertCompact(const Entry& entry, std::uint32_t hash);
  void insertIntoSlots(const Entry& entry, std::uint32_t hash);

  // Compact form: entries sorted by slot, no slot array. Large form: entries
  // in insertion order, and slots[i] is 1 + the index of the entry in slot i,
  // or 0 for a free slot. entries_ has room for roomFor(count_) entries.
  Entry* entries_ = nullptr;
  // A slot of the large form: 0 when free, else the key's hash in the high
  // half and 1 + the entry's index in the low half, so probes skip other keys
  // without reading their entries and growing needs no new hashes.
  using Slot = std::uint64_t;
  static std::uint32_t slotEntry(Slot slot) { return static_cast<std::uint32_t>(slot) - 1; }
  static std::uint32_t slotHash(Slot slot) { return static_cast<std::uint32_t>(slot >> 32); }
  static Slot makeSlot(std::uint32_t hash, std::uint32_t entry) {
    return (Slot{hash} << 32) | (entry + 1);
  }
  Slot* slots_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint8_t capacityLog2_ = 6;  // a new table has 64 slots
};

// assign stores views; the caller keeps the bytes alive (Document::keep).
// Inserts the key, or replaces the value of a present key in its slot.
void assign(Document& doc, AttributeTable* table, std::string_view key, std::string_view value);
bool containsKey(const AttributeTable* table, std::string_view key);
// Raises KeyError "key not found: " + key when the key is missing.
std::string_view lookup(const AttributeTable* table, std::string_view key);
std::int64_t count(const AttributeTable* table);
// Number of slots: 64 for a new table, doubling as it grows; 0 when absent.
std::int64_t capacity(const AttributeTable* table);

// The entries in ascending slot order: for (AttributeEntry e : entries(table)).
class EntryRange {
 public:
  class iterator {
   public:
    iterator(const AttributeTable* table, std::uint32_t at) : table_(table), at_(at) { skipFree(); }
    AttributeEntry operator*() const {
      if (table_->slots_ == nullptr) {
        const AttributeTable::Entry& e = table_->entries_[at_];
        return {e.key(), {e.value, e.valueLength}, e.slot()};
      }
      const AttributeTable::Entry& e =
          table_->entries_[AttributeTable::slotEntry(table_->slots_[at_])];
      return {e.key(), {e.value, e.valueLength}, at_};
    }
    iterator& operator++() {
      ++at_;
      skipFree();
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    void skipFree() {
      if (table_ == nullptr || table_->slots_ == nullptr) return;
      std::uint32_t end = std::uint32_t{1} << table_->capacityLog2_;
      while (at_ < end && table_->slots_[at_] == 0) ++at_;
    }
    const AttributeTable* table_;
    std::uint32_t at_;
  };

  explicit EntryRange(const AttributeTable* table) : table_(table) {}
  iterator begin() const { return iterator(table_, 0); }
  iterator end() const {
    if (table_ == nullptr) return iterator(nullptr, 0);
    if (table_->slots_ == nullptr) return iterator(table_, table_->count_);
    return iterator(table_, std::uint32_t{1} << table_->capacityLog2_);
  }

 private:
  const AttributeTable* table_;
};
inline EntryRange entries(const AttributeTable* table) {
  return EntryRange(table);
}

}  // namespace document
