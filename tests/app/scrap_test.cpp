/*
 * Pins the exact text the app's formatters produce, byte for byte. Quoting is checked first, since
 * the list and record cases rely on the same quoted form for their strings. Harvest is then
 * compared by index, by iteration and by equality, so that string boundaries count as well as
 * bytes, and the last case fixes the line for the built-in descriptor.
 */
#include "app/scrap.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(QuoteText, EscapesEachByteByItself) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           // Printable ASCII and bytes from 0x80 up pass through unchanged, so the two bytes of a
           // UTF-8 letter stay together; control bytes without a short form become \x and two
           // uppercase hex digits.
           Case{"", R"("")"},
           Case{"\tA\n", R"("\tA\n")"},
           Case{"\"'\\", R"("\"\'\\")"},
           Case{"\xC3\xA9", "\"\xC3\xA9\""},
           Case{"\x7F\x01", R"("\x7F\x01")"},
           Case{std::string("\0", 1), R"("\x00")"},
           Case{"\a\b\v\f\r\x1B", R"("\a\b\v\f\r\e")"},
           Case{"\x1F\x0E ~", R"("\x1F\x0E ~")"},
           Case{"\xFF\x80", "\"\xFF\x80\""},
       }) {
    EXPECT_EQ(app::quoteText(c.in), c.out);
  }
}

// Each byte value at each place of a run longer than a block: what the
// run's quoted form shows of it is what the byte's own form shows.
TEST(QuoteText, FindsEveryEscapeInALongRun) {
  constexpr std::size_t kRun = 40;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int value = 0; value < 256; ++value) {
    const std::string byte(1, static_cast<char>(value));
    const std::string alone = app::quoteText(byte);
    // Drops the enclosing quotes: a newline quotes to four characters, of which the middle two,
    // \n, remain.
    const std::string form = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at < kRun; ++at) {
      const std::string before(at, 'a'), after(kRun - at - 1, 'b');
      EXPECT_EQ(app::quoteText(before + byte + after), '"' + before + form + after + '"')
          << value << " at " << at;
    }
  }
}

TEST(ToText, WritesIntegersListsAndRecords) {
  EXPECT_EQ(app::toText(std::int64_t{0}), "0");
  EXPECT_EQ(app::toText(std::int64_t{-42}), "-42");
  EXPECT_EQ(app::toText(std::vector<std::string>{}), "@[]");
  // One empty string must not read like an empty list, which is @[].
  EXPECT_EQ(app::toText(std::vector<std::string>{""}), R"(@[""])");
  EXPECT_EQ(app::toText(std::vector<std::string>{"x", "y"}), R"(@["x", "y"])");
  EXPECT_EQ(app::toText(app::Entry{}), "(desc: @[])");

  app::Descriptor d;
  d.html_tag = "a";
  d.attrs = "href";
  d.content = {"x", "y"};
  const std::string form =
      R"((name: "", html_tag: "a", html_context_tag: "", html_context_attrs: "", )"
      R"(html_context_key: "", contains_string: "", attrs: "href", content: @["x", "y"]))";
  EXPECT_EQ(app::toText(d), form);
  EXPECT_EQ(app::toText(app::Entry{{d, d}}), "(desc: @[" + form + ", " + form + "])");
}

TEST(Harvest, KeepsEachStringsBytesApartFromItsNeighbours) {
  // The explicit length keeps the leading NUL; measured as a C string, the view would be empty.
  const std::string_view withNul("\0c", 2);
  const app::Harvest h{"", "ab", "", withNul};
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], "");
  EXPECT_EQ(h[1], "ab");
  EXPECT_EQ(h[2], "");
  EXPECT_EQ(h[3], withNul);
  EXPECT_EQ(std::vector<std::string_view>(h.begin(), h.end()),
            (std::vector<std::string_view>{"", "ab", "", withNul}));
  // The same bytes cut otherwise are other strings.
  EXPECT_NE((app::Harvest{"a", "b"}), app::Harvest{"ab"});
  // Both sides hold the bytes ab, so only the count of strings tells them apart.
  EXPECT_NE((app::Harvest{"ab", ""}), app::Harvest{"ab"});
  EXPECT_EQ((app::Harvest{"a", "b"}), (app::Harvest{"a", "b"}));
  app::Descriptor d;
  d.content = {"", "x\""};
  EXPECT_EQ(app::toText(d),
            R"((name: "", html_tag: "", html_context_tag: "", html_context_attrs: "", )"
            R"(html_context_key: "", contains_string: "", attrs: "", content: @["", "x\""]))");
}

TEST(ToText, BuiltinDescriptorLine) {
  app::Entry entry;
  entry.desc.push_back(app::builtinDescriptor());
  EXPECT_EQ(app::toText(entry),
            R"((desc: @[(name: "", html_tag: "a", html_context_tag: "div", )"
            R"(html_context_attrs: "class", html_context_key: "css-1d60yla ehesakb4", )"
            R"(contains_string: "", attrs: "href", content: @[])]))");
}

}  // namespace
