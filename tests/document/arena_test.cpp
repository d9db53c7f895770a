/*
 * Checks the arena's AddressSanitizer poisoning from outside: pieces handed out must be readable,
 * while the byte past a piece and released memory must not. A table of callbacks keeps, extends or
 * allocates in a new arena per case, and one loop probes the returned view at both ends. A second
 * test follows an array through release and reuse.
 */
#include "document/detail/arena.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/poison.h"
#include "support/poisoned.h"

namespace document {
namespace {

using testing_support::poisoned;

std::string_view bytesAt(void* at, std::size_t size) {
  return {static_cast<const char*>(at), size};
}

// Each piece the arena hands out is open to the sanitizer, and the byte after
// it is poisoned, even when more text follows it in the block.
TEST(ArenaPoisoning, OnlyHandedOutBytesAreOpen) {
  if (!base::kPoisoning) GTEST_SKIP() << "built without AddressSanitizer";
  // Each piece is 204,800 bytes, so the last case grows its run to 614,400.
  const std::string large(200 * 1024, 'x');
  const struct {
    const char* what;
    std::function<std::string_view(Arena&)> handOut;
  } cases[] = {
      {"node", [](Arena& a) { return bytesAt(a.allocateNode(24), 24); }},
      {"kept text", [](Arena& a) { return a.keep("abc"); }},
      {"text followed by text",
       [](Arena& a) {
         // Returning the first piece puts the probe on the byte between the two texts.
         std::string_view first = a.keep("abc");
         a.keep("defgh");
         return first;
       }},
      {"text larger than a block share",
       [](Arena& a) { return a.keep(std::string(300'000, 'y')); }},
      {"array", [](Arena& a) { return bytesAt(a.allocateArray(24), 24); }},
      {"array with rounded-up room", [](Arena& a) { return bytesAt(a.allocateArray(264), 264); }},
      {"run extended in place",
       [](Arena& a) { return a.extend(a.extend(a.keep("ab"), "c"), "d"); }},
      {"run joined in place by text kept after it",
       [](Arena& a) {
         std::string_view run = a.keep("abc");
         std::string_view joined = a.extend(run, a.keep("de"));
         // A run that moved or holds wrong bytes becomes the literal "?", whose terminating NUL is
         // readable, so the check past the end fails.
         return joined.data() == run.data() && joined == "abcde" ? joined : std::string_view("?");
       }},
      {"run in a mapping of its own",
       [&](Arena& a) { return a.extend(a.extend(a.keep(large), large), large); }},
  };
  for (const auto& c : cases) {
    Arena arena(0);
    std::string_view piece = c.handOut(arena);
    EXPECT_FALSE(poisoned(piece.data())) << c.what;
    EXPECT_FALSE(poisoned(piece.data() + piece.size() - 1)) << c.what;
    EXPECT_TRUE(poisoned(piece.data() + piece.size())) << c.what;
  }
}

TEST(ArenaPoisoning, ReleasedArraysStayPoisonedUntilReused) {
  if (!base::kPoisoning) GTEST_SKIP() << "built without AddressSanitizer";
  Arena arena(0);
  char* array = static_cast<char*>(arena.allocateArray(48));
  arena.releaseArray(array, 48);
  EXPECT_TRUE(poisoned(array));
  EXPECT_TRUE(poisoned(array + 47));
  char* again = static_cast<char*>(arena.allocateArray(48));
  // An assertion, since the checks below concern reuse only if the same address came back.
  ASSERT_EQ(again, array);
  EXPECT_FALSE(poisoned(again));
  EXPECT_FALSE(poisoned(again + 47));
}

}  // namespace
}  // namespace document
