/*
 * Checks a header table that finds names regardless of case, lists them in lower case and keeps
 * values as given. pairsOf and valuesOf collect what the visiting functions pass to their
 * callbacks, so that whole contents can be compared, order included. addHeader adds a further
 * value to a name, while setHeader replaces all of its values.
 */
#include "fetch/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fetch {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A name with several values yields one pair for each, so the result can be longer than
// headerCount. The views are copied into strings and stay usable after the visit.
Pairs pairsOf(const HeaderTable& table) {
  Pairs result;
  forEachHeader(table, [&result](std::string_view name, std::string_view value) {
    result.emplace_back(name, value);
  });
  return result;
}

std::vector<std::string> valuesOf(const HeaderTable& table, std::string_view name) {
  std::vector<std::string> values;
  forEachValue(table, name, [&values](std::string_view value) { values.emplace_back(value); });
  return values;
}

TEST(HeaderTableTest, FoldsNamesAndKeepsValues) {
  HeaderTable table = newHeaderTable();
  addHeader(table, "Content-Type", "Text/HTML");
  addHeader(table, "content-TYPE", "second");
  addHeader(table, "X-\xC4-Odd", "v");
  // Counts distinct names: three values were added, but two of them share a name. Folding touches
  // ASCII letters only, so the byte C4 stays as it is.
  EXPECT_EQ(headerCount(table), 2);
  EXPECT_EQ(
      pairsOf(table),
      (Pairs{{"content-type", "Text/HTML"}, {"content-type", "second"}, {"x-\xC4-odd", "v"}}));
  EXPECT_TRUE(hasHeader(table, "CONTENT-type"));
  EXPECT_EQ(firstValue(table, "Content-Type"), "Text/HTML");
  EXPECT_EQ(valuesOf(table, "CONTENT-TYPE"), (std::vector<std::string>{"Text/HTML", "second"}));

  // Both earlier values go, and the name keeps its place ahead of the other one.
  setHeader(table, "Content-Type", "only");
  EXPECT_EQ(headerCount(table), 2);
  EXPECT_EQ(firstValue(table, "content-type"), "only");
  EXPECT_EQ(pairsOf(table), (Pairs{{"content-type", "only"}, {"x-\xC4-odd", "v"}}));
}

TEST(HeaderTableTest, AbsentNames) {
  HeaderTable table = newHeaderTable();
  EXPECT_EQ(headerCount(table), 0);
  EXPECT_FALSE(hasHeader(table, "location"));
  // An absent name reads like an empty value, so only hasHeader tells the two apart.
  EXPECT_EQ(firstValue(table, "Location"), "");
  EXPECT_EQ(valuesOf(table, "Location"), std::vector<std::string>{});
  addHeader(table, "location", "/next");
  EXPECT_EQ(firstValue(table, "Location"), "/next");
  EXPECT_FALSE(hasHeader(table, "locatio"));
  setHeader(table, "User-Agent", "token");
  EXPECT_EQ(pairsOf(table), (Pairs{{"location", "/next"}, {"user-agent", "token"}}));
}

TEST(HeaderTableTest, ManyNamesStayFindable) {
  HeaderTable table = newHeaderTable();
  for (int i = 0; i < 3000; ++i) addHeader(table, "Name-" + std::to_string(i), "v");
  // Adds a second value to every seventh name, 429 in all, in another case; the count must stay at
  // 3000.
  for (int i = 0; i < 3000; i += 7) addHeader(table, "NAME-" + std::to_string(i), "w");
  EXPECT_EQ(headerCount(table), 3000);
  for (int i = 0; i < 3000; ++i) {
    EXPECT_EQ(valuesOf(table, "name-" + std::to_string(i)),
              (i % 7 == 0 ? std::vector<std::string>{"v", "w"} : std::vector<std::string>{"v"}))
        << i;
  }
  EXPECT_FALSE(hasHeader(table, "name-3000"));
  // Copies carry their own index.
  HeaderTable copy = table;
  addHeader(copy, "extra", "x");
  EXPECT_TRUE(hasHeader(copy, "Name-2999"));
  EXPECT_FALSE(hasHeader(table, "extra"));
}

}  // namespace
}  // namespace fetch
