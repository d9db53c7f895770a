#include "document/named_references.h"

#include <gtest/gtest.h>

#include "document/tokenizer.h"

namespace document {
namespace {

TEST(NamedReferencesTest, TellingRows) {
  struct {
    std::string_view name;
    std::uint32_t codePoint;
  } rows[] = {
      {"Tab", 0x0009},  {"NewLine", 0x000A}, {"QUOT", 0x0022},   {"quot", 0x0022},
      {"AMP", 0x0026},  {"LT", 0x003C},      {"GT", 0x003E},     {"nbsp", 0x00A0},
      {"shy", 0x00AD},  {"OverBar", 0x00AF}, {"div", 0x00F7},    {"UnderBar", 0x0332},
      {"zwnj", 0x200C}, {"zwj", 0x200D},     {"hellip", 0x2026}, {"euro", 0x20AC},
      {"ohm", 0x2126},  {"angst", 0x212B},   {"dd", 0x2146},     {"sub", 0x2282},
      {"race", 0x29DA}, {"zopf", 0x1D56B},   {"eacute", 0x00E9}, {"AElig", 0x00C6},
  };
  for (auto& row : rows) {
    const NamedReference* found = findNamedReference(row.name);
    ASSERT_NE(found, nullptr) << row.name;
    EXPECT_EQ(found->codePoint, row.codePoint) << row.name;
  }
}

TEST(NamedReferencesTest, MissingNames) {
  // Two-code-point references are left out; names are case-sensitive and
  // carry no semicolon.
  for (std::string_view name :
       {"", "Nbsp", "nbsp;", "&nbsp", "acE", "NotEqualTilde", "zzzz", "A"}) {
    EXPECT_EQ(findNamedReference(name), nullptr) << name;
  }
}

TEST(NamedReferencesTest, TableIsSortedAndEncoded) {
  // The HTML5 list names 2,125 references with their semicolon. The 93 that
  // stand for two code points are left out, all but race, so the table holds
  // 2,125 - 93 + 1 = 2,033 rows.
  constexpr std::size_t kNamesWithSemicolon = 2125;
  constexpr std::size_t kTwoCodePointNames = 93;
  constexpr std::size_t kTwoCodePointNamesKept = 1;  // race
  EXPECT_EQ(kNamedReferences.size(),
            kNamesWithSemicolon - kTwoCodePointNames + kTwoCodePointNamesKept);
  for (std::size_t i = 0; i < kNamedReferences.size(); ++i) {
    const NamedReference& row = kNamedReferences[i];
    if (i > 0) {
      EXPECT_LT(kNamedReferences[i - 1].name, row.name);
    }
    EXPECT_EQ(row.utf8, encodeUtf8(row.codePoint)) << row.name;
    EXPECT_EQ(findNamedReference(row.name), &row);
  }
}

}  // namespace
}  // namespace document
