#include "base/string_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using base::StringWriter;

TEST(StringWriter, AppendsAfterTheStringsBytesAndCutsToWhatWasWritten) {
  std::string out = "head:";
  {
    StringWriter writer(out);
    writer.put('[');
    writer.put(std::string_view());
    writer.put("ab");
    writer.fill(3, ' ');
    writer.putDecimal(-42);
    writer.put(']');
    EXPECT_EQ(writer.size(), std::string_view("head:[ab   -42]").size());
  }
  EXPECT_EQ(out, "head:[ab   -42]");
}

TEST(StringWriter, WritesDecimalsAtBothEnds) {
  for (const std::int64_t value : {std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    {
      StringWriter writer(out);
      writer.putDecimal(value);
    }
    EXPECT_EQ(out, std::to_string(value));
  }
}

// Room is made in steps: pieces larger than a step, and many small ones
// across steps, keep every byte.
TEST(StringWriter, CopiesPiecesOfEveryShortLengthWhole) {
  // Each length copies its own way up to 16 bytes; distinct bytes show a
  // piece cut, doubled or shifted, and the byte after each piece shows a
  // write past its end.
  std::string source;
  for (int i = 0; i < 40; ++i) source += static_cast<char>('A' + i);
  for (std::size_t n = 0; n <= 33; ++n) {
    std::string out = "<";
    std::string expected = "<";
    {
      StringWriter writer(out);
      for (std::size_t from = 0; from < 4; ++from) {
        writer.put(std::string_view(source).substr(from, n));
        writer.put('|');
        expected.append(source, from, n);
        expected += '|';
      }
    }
    EXPECT_EQ(out, expected) << n;
  }
}

TEST(StringWriter, KeepsEveryByteAcrossGrowth) {
  std::string out;
  std::string expected;
  {
    StringWriter writer(out);
    const std::string large(10000, 'x');
    writer.put(large);
    expected += large;
    for (int i = 0; i < 2000; ++i) {
      writer.put(static_cast<char>('a' + i % 26));
      expected += static_cast<char>('a' + i % 26);
    }
    writer.reserve(5000);
    writer.putInRoom(std::string(5000, 'y'));
    expected += std::string(5000, 'y');
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
