#include "document/attribute_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "document/detail/table_in_arena.h"
#include "document/failures.h"
#include "document/tree.h"
#include "support/raised.h"
#include "support/tree_builder.h"

namespace {

using document::AttributeEntry;
using document::AttributeTable;
using document::Document;

using testing_support::numbered;

// An owned copy of one entry. Equality includes the slot, so equal pairs in equal order still
// differ if one sits elsewhere.
struct Slot {
  std::string key;
  std::string value;
  std::uint32_t slot;
  bool operator==(const Slot&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Slot& s) {
  return os << s.key << "=" << s.value << "@" << s.slot;
}

// Keeps the iteration order, which the comparisons rely on; a null table gives an empty vector.
std::vector<Slot> slotsOf(const AttributeTable* table) {
  std::vector<Slot> out;
  for (AttributeEntry e : document::entries(table)) {
    out.push_back({std::string(e.key), std::string(e.value), e.slot});
  }
  return out;
}

// The straightforward form of the table: a real slot array, probed and grown
// one slot at a time. The compact table must order its entries the same way.
class SlotArrayTable {
 public:
  // Probes from the home slot to the key or the first free slot, which exists because growth keeps
  // some free. A replacement returns before the growth check, so it neither moves an entry nor
  // raises the count.
  void assign(const std::string& key, const std::string& value) {
    std::size_t i = home(key);
    for (; slots_[i]; i = (i + 1) % slots_.size()) {
      if (slots_[i]->key == key) {
        slots_[i]->value = value;
        return;
      }
    }
    std::int64_t c = static_cast<std::int64_t>(slots_.size());
    // Uses the count before the insertion: at 64 slots, 42 entries give 126 and stay, but 43 give
    // 129, more than 128, so the 44th key doubles the array.
    if (2 * c < 3 * count_ || c - count_ < 4) {
      // Old entries go back in ascending slot order, which settles who wins a collision in the
      // larger array. The resize must come first, since home() masks with the current size.
      std::vector<std::optional<Slot>> old = std::move(slots_);
      slots_.assign(old.size() * 2, std::nullopt);
      for (auto& s : old) {
        if (s) place(s->key, s->value);
      }
    }
    // Probes afresh, because the index found above is stale once the array has grown.
    place(key, value);
    ++count_;
  }
  std::vector<Slot> slots() const {
    std::vector<Slot> out;
    for (const auto& s : slots_) {
      if (s) out.push_back(*s);
    }
    return out;
  }
  std::int64_t capacity() const { return static_cast<std::int64_t>(slots_.size()); }

 private:
  // The mask equals a remainder only for a power of two; the size starts at 64 and doubles, so it
  // stays one.
  std::size_t home(const std::string& key) const {
    return document::hashKey(key) & (slots_.size() - 1);
  }
  // Needs an absent key and a free slot: it compares no keys, so a present key would be stored
  // twice, and a full array would loop forever.
  void place(const std::string& key, const std::string& value) {
    std::size_t i = home(key);
    while (slots_[i]) i = (i + 1) % slots_.size();
    slots_[i] = Slot{key, value, static_cast<std::uint32_t>(i)};
  }
  std::vector<std::optional<Slot>> slots_ = std::vector<std::optional<Slot>>(64);
  std::int64_t count_ = 0;
};

// Doubling to 128 slots adds one hash bit to the home slot: id moves from 33 to 97, while class
// stays at 30.
TEST(HashKey, MatchesReferenceValuesAndHomeSlots) {
  struct Case {
    std::string key;
    std::uint32_t hash, home64, home128;
  };
  for (const Case& c : {
           Case{"class", 4150915742u, 30, 30},
           Case{"href", 4033388846u, 46, 46},
           Case{"id", 2557905889u, 33, 97},
           Case{"src", 3030120832u, 0, 0},
           Case{"style", 1431234884u, 4, 68},
           Case{"colspan", 3095367364u, 4, 68},
           Case{"data-b", 1119366143u, 63, 127},
           Case{"data-c", 2115192895u, 63, 63},
           Case{"", 0u, 0, 0},
       }) {
    std::uint32_t h = document::hashKey(c.key);
    EXPECT_EQ(h, c.hash) << c.key;
    EXPECT_EQ(h & 63, c.home64) << c.key;
    EXPECT_EQ(h & 127, c.home128) << c.key;
  }
}

// The bytes 21 43 65 87 must read as 0x87654321, without sign extension from 0x80 up. Shorter keys
// cover tails of one to three bytes. Keys of zero bytes pass their length, as a plain literal
// would end at the first NUL.
TEST(HashKey, ReadsBytesUnsignedAndLittleEndian) {
  struct Case {
    std::string key;
    std::uint32_t hash;
  };
  for (const Case& c : {
           Case{"\xff\xff\xff\xff", 0x76293B50u},
           Case{"\x21\x43\x65\x87", 0xF55B516Bu},
           Case{"\x21\x43\x65", 0x7E4A8634u},
           Case{"\x21\x43", 0xA0F7B07Au},
           Case{"\x21", 0x72661CF4u},
           Case{std::string("\0\0\0\0", 4), 0x2362F9DEu},
           Case{std::string("\0", 1), 0x514E28B7u},
       }) {
    EXPECT_EQ(document::hashKey(c.key), c.hash);
  }
}

TEST(AttributeTable, OrdersEntriesBySlot) {
  struct Case {
    std::vector<std::string> keys;  // assigned in this order, each with value "v" + position
    std::vector<Slot> expected;
  };
  for (const Case& c : {
           // Homes 30 and 33 differ, so either order gives the same slots; colspan and style share
           // home 4, so whichever comes second lands in 5.
           Case{{"id", "class"}, {{"class", "v1", 30}, {"id", "v0", 33}}},
           Case{{"class", "id"}, {{"class", "v0", 30}, {"id", "v1", 33}}},
           Case{{"colspan", "style"}, {{"colspan", "v0", 4}, {"style", "v1", 5}}},
           Case{{"style", "colspan"}, {{"style", "v0", 4}, {"colspan", "v1", 5}}},
           // data-c is pushed past the last slot and comes first.
           Case{{"data-b", "data-c"}, {{"data-c", "v1", 0}, {"data-b", "v0", 63}}},
           // The wrap continues past occupied low slots.
           Case{{"data-b", "src", "data-c"},
                {{"src", "v1", 0}, {"data-c", "v2", 1}, {"data-b", "v0", 63}}},
           Case{{"", "src"}, {{"", "v0", 0}, {"src", "v1", 1}}},
           Case{{"class", "CLASS"}, {{"CLASS", "v1", 9}, {"class", "v0", 30}}},
       }) {
    Document doc;
    AttributeTable* table = doc.newAttributeTable();
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      document::assign(doc, table, c.keys[i], doc.keep(numbered("v", i)));
    }
    EXPECT_EQ(slotsOf(table), c.expected) << c.keys[0] << " first";
    EXPECT_EQ(document::count(table), static_cast<std::int64_t>(c.keys.size()));
  }
}

TEST(AttributeTable, ReplacingKeepsTheSlotAndCount) {
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  document::assign(doc, table, "colspan", "1");
  document::assign(doc, table, "style", "2");
  document::assign(doc, table, "colspan", "3");
  EXPECT_EQ(slotsOf(table), (std::vector<Slot>{{"colspan", "3", 4}, {"style", "2", 5}}));
  EXPECT_EQ(document::count(table), 2);
  EXPECT_EQ(document::lookup(table, "colspan"), "3");
}

TEST(AttributeTable, GrowsWhenThe44thKeyArrives) {
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  EXPECT_EQ(document::capacity(table), 64);
  std::vector<std::string> keys;
  for (int i = 0; i < 87; ++i) keys.push_back(numbered("k", i));
  for (int i = 0; i < 43; ++i) document::assign(doc, table, keys[i], "");
  EXPECT_EQ(document::capacity(table), 64);
  // Replacing a key adds no entry, so it never grows the table.
  document::assign(doc, table, keys[0], "again");
  EXPECT_EQ(document::capacity(table), 64);
  document::assign(doc, table, keys[43], "");
  EXPECT_EQ(document::capacity(table), 128);
  for (int i = 44; i < 86; ++i) document::assign(doc, table, keys[i], "");
  EXPECT_EQ(document::capacity(table), 128);
  // The same rule again: 86 entries give 258, more than twice 128, so the 87th key doubles the
  // table.
  document::assign(doc, table, keys[86], "");
  EXPECT_EQ(document::capacity(table), 256);
  EXPECT_EQ(document::count(table), 87);
}

// Across the compact form, the switch to a slot array and several growths,
// entries, values and capacity match a plain slot-array table.
TEST(AttributeTable, MatchesAPlainSlotArray) {
  for (int assigns : {1, 3, 15, 16, 17, 30, 43, 44, 60, 100, 1000, 5000}) {
    Document doc;
    AttributeTable* table = doc.newAttributeTable();
    SlotArrayTable model;
    std::mt19937 random(static_cast<unsigned>(assigns));
    std::vector<std::string> held;
    held.reserve(static_cast<std::size_t>(2 * assigns));
    for (int i = 0; i < assigns; ++i) {
      // Draw from fewer names than assignments so that some are repeated.
      std::string key = numbered("a", random() % (assigns * 3 / 4 + 1));
      if (random() % 5 == 0) key[0] = 'A';
      std::string value = numbered("v", i);
      model.assign(key, value);
      held.push_back(key);
      held.push_back(value);
      document::assign(doc, table, held[held.size() - 2], held.back());
      // Sealing a large table in between, and the next assign opens it again.
      if (i == assigns / 2) {
        document::sealTable(table);
        EXPECT_EQ(document::lookup(table, key), value);
        EXPECT_EQ(slotsOf(table), model.slots()) << i + 1 << " assignments";
      }
    }
    // Filled, then sealed: both forms give the same answers.
    for (bool sealed : {false, true}) {
      if (sealed) document::sealTable(table);
      EXPECT_EQ(slotsOf(table), model.slots()) << assigns << " assignments, sealed " << sealed;
      EXPECT_EQ(document::capacity(table), model.capacity()) << assigns << " assignments";
      EXPECT_EQ(document::count(table), static_cast<std::int64_t>(model.slots().size()));
      for (const Slot& s : model.slots()) {
        EXPECT_TRUE(document::containsKey(table, s.key));
        EXPECT_EQ(document::lookup(table, s.key), s.value) << "sealed " << sealed;
      }
      EXPECT_FALSE(document::containsKey(table, "missing"));
    }
  }
}

// A walk reads only: a large table walked through a const pointer keeps its
// form, its memory and its answers.
TEST(AttributeTable, WalkingALargeTableChangesNothing) {
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  std::vector<std::string_view> keys;
  for (int i = 0; i < 100; ++i) {
    keys.push_back(doc.keep(numbered("k", i)));
    document::assign(doc, table, keys.back(), "v");
  }
  const AttributeTable* readOnly = table;
  const std::size_t bytes = document::tableBytes(readOnly);
  const std::vector<Slot> first = slotsOf(readOnly);
  EXPECT_EQ(document::tableBytes(readOnly), bytes);
  EXPECT_EQ(slotsOf(readOnly), first);
  document::sealTable(table);
  EXPECT_LT(document::tableBytes(readOnly), bytes);
  EXPECT_EQ(slotsOf(readOnly), first);
}

// A million distinct keys grow the table to 2^21 slots, the smallest size the
// growth rule allows, and every key keeps its own value.
TEST(AttributeTable, AMillionKeysAreAllKept) {
  constexpr int kKeys = 1000000;
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  std::vector<std::string_view> keys;
  for (int i = 0; i < kKeys; ++i) {
    keys.push_back(doc.keep(numbered("data-", i)));
    document::assign(doc, table, keys.back(), doc.keep(numbered("v", i)));
  }
  EXPECT_EQ(document::count(table), kKeys);
  // Under the growth rule 2^20 slots take at most 699,051 keys, so a million needs the next
  // doubling.
  EXPECT_EQ(document::capacity(table), 1 << 21);
  std::int64_t seen = 0;
  std::int64_t lastSlot = -1;
  for (AttributeEntry e : document::entries(table)) {
    // Strictly rising slots rule out visiting an entry twice; starting from -1 lets slot 0 pass.
    ASSERT_GT(static_cast<std::int64_t>(e.slot), lastSlot);
    lastSlot = e.slot;
    ++seen;
  }
  EXPECT_EQ(seen, kKeys);
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(document::lookup(table, keys[i]), numbered("v", i)) << keys[i];
  }
  EXPECT_FALSE(document::containsKey(table, "data-1000000"));
}

// The expected message is built from the same failure and key, so this checks that the key reaches
// the message, not the wording.
void expectKeyError(const AttributeTable* table, const std::string& key) {
  base::ErrorRecord e = testing_support::raised([&] { document::lookup(table, key); });
  EXPECT_EQ(e.kind, document::failure::keyNotFound.kind) << key;
  EXPECT_EQ(e.message, base::messageOf(document::failure::keyNotFound, key));
}

TEST(AttributeTable, MissingKeyRaisesKeyError) {
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  document::assign(doc, table, "class", "x");
  for (const std::string key : {"href", "Class", "", "a b\n\xff"}) {
    EXPECT_FALSE(document::containsKey(table, key));
    expectKeyError(table, key);
  }
  EXPECT_EQ(slotsOf(table), (std::vector<Slot>{{"class", "x", 30}}));
}

// On a null table the queries answer as for an empty one, yet lookup still raises the missing-key
// error.
TEST(AttributeTable, AbsentTableReadsAsEmpty) {
  const AttributeTable* absent = nullptr;
  EXPECT_FALSE(document::containsKey(absent, "class"));
  EXPECT_FALSE(document::containsKey(absent, ""));
  EXPECT_EQ(document::count(absent), 0);
  EXPECT_TRUE(slotsOf(absent).empty());
  expectKeyError(absent, "class");
}

TEST(AttributeTable, EmptyKeyAndValueAreEntries) {
  Document doc;
  AttributeTable* table = doc.newAttributeTable();
  EXPECT_TRUE(slotsOf(table).empty());
  document::assign(doc, table, "", "");
  EXPECT_TRUE(document::containsKey(table, ""));
  EXPECT_EQ(document::lookup(table, ""), "");
  // The empty key hashes to 0 and takes slot 0, so an empty key cannot serve as the mark of a free
  // slot.
  EXPECT_EQ(slotsOf(table), (std::vector<Slot>{{"", "", 0}}));
}

// Names of every length up to past a word, and names that differ from a
// stored one only in their first or last byte, in both forms of a table.
TEST(AttributeTable, LookupIfPresentFindsExactlyTheStoredNames) {
  for (const int extra : {0, 40}) {
    Document doc;
    AttributeTable* table = doc.newAttributeTable();
    std::vector<std::string> names;
    for (std::size_t length = 1; length <= 12; ++length) names.push_back(std::string(length, 'k'));
    for (int i = 0; i < extra; ++i) names.push_back("filler" + std::to_string(i));
    for (const std::string& name : names)
      document::assign(doc, table, doc.keep(name), doc.keep("v" + name));
    for (const std::string& name : names) {
      std::string_view value;
      ASSERT_TRUE(document::lookupIfPresent(table, name, value)) << name;
      EXPECT_EQ(value, "v" + name);
      for (const std::size_t at : {std::size_t{0}, name.size() - 1}) {
        std::string other = name;
        other[at] = 'x';
        if (std::find(names.begin(), names.end(), other) != names.end()) continue;
        std::string_view untouched = "unchanged";
        EXPECT_FALSE(document::lookupIfPresent(table, other, untouched)) << other;
        EXPECT_EQ(untouched, "unchanged");
      }
    }
    std::string_view value;
    EXPECT_FALSE(document::lookupIfPresent(table, "", value));
    EXPECT_FALSE(document::lookupIfPresent(nullptr, "k", value));
  }
}

}  // namespace
