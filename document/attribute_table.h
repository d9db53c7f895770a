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

#include <cstddef>
#include <cstdint>
#include <string_view>

// Debug and sanitizer builds check that a table read through an
// AttributeScratch is used only until the next read with that scratch (see
// readAttributes); release builds pay nothing for it.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define SCRAP_CHECKED_SCRATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRAP_CHECKED_SCRATCH 1
#endif
#endif
#ifndef SCRAP_CHECKED_SCRATCH
#define SCRAP_CHECKED_SCRATCH 0
#endif

namespace document {

class Arena;
class Document;

std::uint32_t hashKey(std::string_view key);

struct AttributeEntry {
  std::string_view key;
  std::string_view value;
  std::uint32_t slot;  // index in the table's slots
};

class EntryRange;
struct AttributePair;

class AttributeTable {
 public:
  // One stored attribute; its layout is internal to the table.
  struct Entry;
  // What a table with a slot array holds (see attribute_table.cpp).
  struct Large;

 private:
  friend class Document;
  friend class EntryRange;
  template <typename Visit>
  friend void forEachEntry(const AttributeTable*, Visit&&);
  friend AttributeTable* newAttributeTable(Arena&);
  friend void assign(Arena&, AttributeTable*, std::string_view, std::string_view);
  friend void assignAll(Arena&, AttributeTable*, const AttributePair*, std::size_t);
  friend void clearTable(Arena&, AttributeTable*);
  friend std::size_t tableBytes(const AttributeTable*);
  friend void sealTable(AttributeTable*);
  friend void stampRead(AttributeTable*, const std::uint64_t*);
  friend bool containsKey(const AttributeTable*, std::string_view);
  friend std::string_view lookup(const AttributeTable*, std::string_view);
  friend bool lookupIfPresent(const AttributeTable*, std::string_view, std::string_view&);
  friend std::int64_t count(const AttributeTable*);
  friend std::int64_t capacity(const AttributeTable*);

  AttributeTable() = default;
  // Fails at once when the table came from a scratch that was read into
  // again since: its entries are another element's now.
#if SCRAP_CHECKED_SCRATCH
  void checkRead() const;
#else
  void checkRead() const {}
#endif
  // The compact form's entry of key; none in the large form.
  Entry* find(std::string_view key) const;
  // Whether key is present, and its value if value is not null.
  bool findValue(std::string_view key, std::string_view* value) const;
  bool findLargeValue(std::string_view key, std::string_view* value) const;
  void reserveOneMore(Arena& arena);
  void toLarge(Arena& arena);
  void grow();
  void insertCompact(const Entry& entry, std::uint32_t hash);
  // An empty compact table takes count entries of distinct keys at once.
  bool fillEmpty(Arena& arena, const AttributePair* pairs, std::size_t count);
  bool replaceLarge(std::string_view key, std::uint32_t hash, std::string_view value,
                    std::uint32_t valueLength);
  void insertLarge(std::string_view key, std::string_view value, std::uint32_t keyLength,
                   std::uint32_t valueLength, std::uint32_t hash);
  // The entry at position at of entries(), with rank entries before it: at
  // is an index into entries_ in the compact form, a slot index in the large
  // form.
  AttributeEntry entryAt(std::uint32_t at, std::uint32_t rank) const;
  // The first position from at on that holds an entry. Reads only, in
  // either form of a large table. Every position of the compact form holds
  // one, so a walk of most tables makes no call for it.
  std::uint32_t occupiedFrom(std::uint32_t at) const {
    return large_ == nullptr ? at : occupiedInLarge(at);
  }
  std::uint32_t occupiedInLarge(std::uint32_t at) const;
  std::uint32_t endPosition() const;

  // Compact form: entries sorted by slot, no slot array. Large form: all in
  // large_, and no entries_.
  Entry* entries_ = nullptr;
  Large* large_ = nullptr;
  std::uint32_t count_ = 0;
  // A new table has 64 slots.
  static constexpr std::uint8_t kNewCapacityLog2 = 6;
  std::uint8_t capacityLog2_ = kNewCapacityLog2;
#if SCRAP_CHECKED_SCRATCH
  // For a table read through a scratch: the scratch's count of reads, and
  // which read this table is.
  struct ReadStamp {
    const std::uint64_t* reads = nullptr;
    std::uint64_t read = 0;
  } stamp_;
#endif
};

// assign stores views; the caller keeps the bytes alive (Document::keep).
// Inserts the key, or replaces the value of a present key in its slot.
void assign(Document& doc, AttributeTable* table, std::string_view key, std::string_view value);
bool containsKey(const AttributeTable* table, std::string_view key);
// Raises KeyError "key not found: " + key when the key is missing.
std::string_view lookup(const AttributeTable* table, std::string_view key);
// Whether the key is present, with its value put in value when it is: one
// search where containsKey and then lookup make two.
bool lookupIfPresent(const AttributeTable* table, std::string_view key, std::string_view& value);
std::int64_t count(const AttributeTable* table);
// Number of slots: 64 for a new table, doubling as it grows; 0 when absent.
std::int64_t capacity(const AttributeTable* table);

// The entries in ascending slot order: for (AttributeEntry e : entries(table)).
class EntryRange {
 public:
  class iterator {
   public:
    iterator(const AttributeTable* table, std::uint32_t at)
        : table_(table), at_(table == nullptr ? 0 : table->occupiedFrom(at)) {}
    AttributeEntry operator*() const { return table_->entryAt(at_, rank_); }
    iterator& operator++() {
      at_ = table_->occupiedFrom(at_ + 1);
      ++rank_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const AttributeTable* table_;
    std::uint32_t at_;
    std::uint32_t rank_ = 0;  // entries before this one
  };

  explicit EntryRange(const AttributeTable* table) : table_(table) {
    if (table != nullptr) table->checkRead();
  }
  iterator begin() const { return iterator(table_, 0); }
  iterator end() const { return iterator(table_, table_ == nullptr ? 0 : table_->endPosition()); }

 private:
  const AttributeTable* table_;
};
inline EntryRange entries(const AttributeTable* table) {
  return EntryRange(table);
}

}  // namespace document
