#include "document/detail/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison.h"
#include "document/attribute_table.h"
#include "document/detail/document_arena.h"
#include "document/render.h"
#include "document/tree.h"
#include "support/poisoned.h"
#include "support/scripted_mappings.h"

namespace document {
namespace {

using testing_support::poisoned;
using testing_support::ScriptedMappings;
using Answer = ScriptedMappings::Answer;

std::string_view bytesAt(void* at, std::size_t size) {
  return {static_cast<const char*>(at), size};
}

// Each piece the arena hands out holds what was asked and is open to the
// sanitizer, and the byte after it is poisoned, even when more text follows it
// in the block.
TEST(ArenaPoisoning, OnlyHandedOutBytesAreOpen) {
  const std::string large(200 * 1024, 'x');
  const struct {
    const char* what;
    std::function<std::string_view(Arena&)> handOut;
    std::string expected;  // empty: the bytes are the caller's to fill
  } cases[] = {
      {"node", [](Arena& a) { return bytesAt(a.allocateNode(24), 24); }, ""},
      {"kept text", [](Arena& a) { return a.keep("abc"); }, "abc"},
      {"text followed by text",
       [](Arena& a) {
         std::string_view first = a.keep("abc");
         a.keep("defgh");
         return first;
       },
       "abc"},
      {"text larger than a block share", [](Arena& a) { return a.keep(std::string(300'000, 'y')); },
       std::string(300'000, 'y')},
      {"array", [](Arena& a) { return bytesAt(a.allocateArray(24), 24); }, ""},
      {"array with rounded-up room", [](Arena& a) { return bytesAt(a.allocateArray(264), 264); },
       ""},
      {"run extended in place", [](Arena& a) { return a.extend(a.extend(a.keep("ab"), "c"), "d"); },
       "abcd"},
      {"run joined in place by text kept after it",
       [](Arena& a) {
         std::string_view run = a.keep("abc");
         std::string_view joined = a.extend(run, a.keep("de"));
         // Only the sanitizer's granules put a gap there to close.
         return !base::kPoisoning || joined.data() == run.data() ? joined : std::string_view("?");
       },
       "abcde"},
      {"run in a mapping of its own",
       [&](Arena& a) { return a.extend(a.extend(a.keep(large), large), large); },
       large + large + large},
  };
  for (const auto& c : cases) {
    Arena arena(0);
    std::string_view piece = c.handOut(arena);
    if (!c.expected.empty()) {
      EXPECT_EQ(piece, c.expected) << c.what;
    } else {
      // Writable whole: the sanitizer would report a byte that is not.
      std::memset(const_cast<char*>(piece.data()), 'z', piece.size());
    }
    EXPECT_FALSE(poisoned(piece.data())) << c.what;
    EXPECT_FALSE(poisoned(piece.data() + piece.size() - 1)) << c.what;
    if (base::kPoisoning) {
      EXPECT_TRUE(poisoned(piece.data() + piece.size())) << c.what;
    }
  }
}

TEST(ArenaPoisoning, ReleasedArraysStayPoisonedUntilReused) {
  Arena arena(0);
  char* array = static_cast<char*>(arena.allocateArray(48));
  arena.releaseArray(array, 48);
  if (base::kPoisoning) {
    EXPECT_TRUE(poisoned(array));
    EXPECT_TRUE(poisoned(array + 47));
  }
  char* again = static_cast<char*>(arena.allocateArray(48));
  ASSERT_EQ(again, array);
  EXPECT_FALSE(poisoned(again));
  EXPECT_FALSE(poisoned(again + 47));
  // Another size is not served from the released array.
  arena.releaseArray(again, 48);
  EXPECT_NE(arena.allocateArray(56), static_cast<void*>(array));
}

// A small tree built and printed, to show that a Document still works.
std::string smallTree(Document& doc) {
  Node* root = doc.makeElement("p");
  AttributeTable* table = doc.newAttributeTable();
  setAttributes(root, table);
  assign(doc, table, "id", "x");
  appendChild(root, doc.makeText("a"));
  appendChild(root, doc.makeElement("b"));
  return renderNode(root);
}

// Enough nodes to fill the first steps of the node region.
void manyNodes(Document& doc) {
  Node* root = doc.makeElement("r");
  for (int i = 0; i < 10000; ++i) appendChild(root, doc.makeText("t"));
}

void longRun(Document& doc, std::size_t more) {
  Arena& arena = arenaOf(doc);
  const std::string piece(200 * 1024, 'x');
  // Past a block's share the run moves to a mapping of its own.
  std::string_view run = arena.extend(arena.keep(piece), piece);
  if (more > 0) run = arena.extend(run, std::string(more, 'y'));
  EXPECT_EQ(run.size(), 2 * piece.size() + more);
}

// When the system refuses memory the arena throws std::bad_alloc, which the
// program reports as out of memory, or falls back to less; either way the
// Document stays usable.
TEST(Arena, RefusedMappings) {
  struct Case {
    const char* what;
    std::size_t pageBytes;
    std::vector<Answer> script;
    std::function<void(Document&)> use;
    bool throws;
  };
  const Case cases[] = {
      {"first node", 0, {Answer::Refuse}, [](Document& doc) { doc.makeText("x"); }, true},
      {"large first step falls back to a small one", 8 << 20, {Answer::Refuse}, manyNodes, false},
      {"large first step and the small one",
       8 << 20,
       {Answer::Refuse, Answer::Refuse},
       [](Document& doc) { doc.makeText("x"); },
       true},
      {"step beyond the reach of links",
       0,
       {Answer::Grant, Answer::Refuse, Answer::GrantFar},
       manyNodes,
       true},
      {"string larger than a block",
       0,
       {Answer::Refuse},
       [](Document& doc) { doc.keep(std::string(3 << 20, 'x')); },
       true},
      {"run mapping", 0, {Answer::Refuse}, [](Document& doc) { longRun(doc, 0); }, true},
      {"run mapping growth",
       0,
       {Answer::Grant, Answer::Refuse},
       [](Document& doc) { longRun(doc, 1 << 20); },
       true},
  };
  Document plain;
  const std::string expected = smallTree(plain);
  for (const Case& c : cases) {
    ScriptedMappings mappings(c.script);
    Document doc(c.pageBytes, mappings);
    if (c.throws)
      EXPECT_THROW(c.use(doc), std::bad_alloc) << c.what;
    else
      EXPECT_NO_THROW(c.use(doc)) << c.what;
    EXPECT_TRUE(mappings.scriptUsed()) << c.what;
    EXPECT_NO_THROW(c.use(doc)) << c.what;
    EXPECT_EQ(smallTree(doc), expected) << c.what;
  }
}

// Nodes keep the order they were made in across steps of the node region,
// wherever the system maps a step that cannot join the one before.
TEST(Arena, NodeOrderFollowsTheMaking) {
  // The first step is granted, the second refused where it would join it.
  ScriptedMappings mappings({Answer::Grant, Answer::Refuse});
  Arena arena(0, mappings);
  constexpr int kNodes = 60000;  // several steps of 12-byte nodes
  std::vector<const void*> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(arena.allocateNode(12));
  EXPECT_TRUE(mappings.scriptUsed());
  for (int i = 1; i < kNodes; ++i)
    ASSERT_LT(arena.nodeOrder(nodes[i - 1]), arena.nodeOrder(nodes[i])) << i;
}

// The fallback step is the small one: a refused large step costs no memory.
TEST(Arena, RefusedLargeStepLeavesASmallRegion) {
  ScriptedMappings mappings({Answer::Refuse});
  Document doc(8 << 20, mappings);
  doc.makeText("x");
  EXPECT_LE(doc.bytesReserved(), std::size_t{64 * 1024});
}

}  // namespace
}  // namespace document
