#include "fetch/page_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/poison.h"
#include "support/poisoned.h"

namespace fetch {
namespace {

// Writes through room() and append() until the text is size bytes, the way
// the reader fills a body of unknown length, mirroring them into a string.
std::string fill(PageText& text, std::size_t size, std::size_t piece) {
  std::string expected;
  for (std::size_t i = 0; expected.size() < size; ++i) {
    std::string bytes(std::min(piece, size - expected.size()), static_cast<char>('a' + i % 26));
    if (i % 2 == 0) {
      text.append(bytes);
    } else {
      std::size_t length = 0;
      char* at = text.room(length);
      std::size_t n = std::min(length, bytes.size());
      std::memcpy(at, bytes.data(), n);
      text.keep(n);
      bytes.resize(n);
    }
    expected += bytes;
  }
  return expected;
}

TEST(PageTextTest, KeepsEveryByteAcrossGrowth) {
  for (std::size_t piece : {std::size_t{1000}, std::size_t{300'000}}) {
    PageText text;
    std::string expected = fill(text, 5'000'000, piece);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text.view() == expected) << piece;
  }
}

TEST(PageTextTest, ReservedRoomIsUsedWithoutGrowing) {
  PageText text;
  text.reserve(10'000);
  std::size_t length = 0;
  char* first = text.room(length);
  EXPECT_GE(length, 10'000u);
  std::memset(first, 'x', 10'000);
  text.keep(10'000);
  EXPECT_EQ(text.view(), std::string(10'000, 'x'));
}

// A body of known length grows by what is still to come, not by doubling:
// its mapping then ends with the page.
TEST(PageTextTest, RoomGrowsByNoMoreThanWanted) {
  constexpr std::size_t kPage = 3'000'000;
  PageText text;
  text.reserve(1'000'000);
  std::size_t length = 0;
  while (text.size() < kPage) {
    char* at = text.room(length, kPage - text.size());
    const std::size_t n = std::min(length, kPage - text.size());
    std::memset(at, 'p', n);
    text.keep(n);
  }
  text.room(length, 1);
  // Past the page only the rest of its last 4 KiB and the one page asked for.
  EXPECT_LE(text.size() + length, kPage + 2 * 4096);
  EXPECT_EQ(text.view(), std::string(kPage, 'p'));
}

TEST(PageTextTest, MovingHandsOverTheBytes) {
  PageText text;
  text.append("page");
  PageText moved = std::move(text);
  EXPECT_EQ(moved.view(), "page");
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  // An empty page is still a readable place, for readers that scan it.
  EXPECT_NE(text.view().data(), nullptr);
  EXPECT_NE(PageText().view().data(), nullptr);
  text = std::move(moved);
  EXPECT_EQ(text.view(), "page");
}

// The sanitizer sees a read past the page's end, except in the room that is
// lent out for a read, and the marks follow the text when it grows.
TEST(PageTextTest, RoomIsPoisonedExceptWhileLent) {
  if (!base::kPoisoning) GTEST_SKIP() << "built without AddressSanitizer";
  using testing_support::poisoned;
  PageText text;
  text.append("page");
  EXPECT_TRUE(poisoned(text.view().data() + 4));
  std::size_t length = 0;
  char* room = text.room(length);
  EXPECT_FALSE(poisoned(room));
  EXPECT_FALSE(poisoned(room + length - 1));
  room[0] = 's';
  text.keep(1);
  EXPECT_TRUE(poisoned(text.view().data() + 5));
  text.room(length);
  EXPECT_TRUE(poisoned(text.view().data() + 5)) << "reading the text ends the loan";
  text.reserve(8 << 20);
  EXPECT_EQ(text.view(), "pages");
  EXPECT_FALSE(poisoned(text.view().data() + 4));
  EXPECT_TRUE(poisoned(text.view().data() + 5));
}

}  // namespace
}  // namespace fetch
