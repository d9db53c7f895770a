// Attribute table: filling and reading the small tables most elements carry,
// and the large tables hostile pages build.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "document/attribute_table.h"
#include "document/tree.h"

namespace {

using Set = std::vector<std::pair<std::string_view, std::string_view>>;

// The shapes seen most on listing and documentation pages.
const std::array<Set, 6> kTypicalSets = {{
    {{"class", "css-1d60yla ehesakb4"}},
    {{"href", "https://shop.example.test/item/42/1?ref=list"}, {"title", "Item 42"}},
    {{"id", "section-12"}, {"class", "body-text"}},
    {{"src", "/img/42.png"}, {"alt", "preview"}, {"width", "320"}, {"height", "200"}},
    {{"href", "/docs/reply.html"},
     {"class", "reference internal"},
     {"rel", "next"},
     {"target", "_blank"}},
    {{"class", "note"}, {"data-id", "4711"}, {"style", "display:none"}},
}};
// Not a multiple of the six sets: 1000 = 166 * 6 + 4, so the first four sets fill 167 tables each
// and the last two 166.
constexpr int kTables = 1000;

// Counts key and value characters only, no quotes or equals signs: the id and class set gives 2 +
// 10 + 5 + 9 = 26.
std::int64_t setBytes(const Set& set) {
  std::int64_t bytes = 0;
  for (const auto& [key, value] : set)
    bytes += static_cast<std::int64_t>(key.size() + value.size());
  return bytes;
}

// Must pick sets by the same index as the loops that fill the tables, or the reported rates would
// not match the work done.
std::int64_t typicalBytes() {
  std::int64_t bytes = 0;
  for (int i = 0; i < kTables; ++i) bytes += setBytes(kTypicalSets[i % kTypicalSets.size()]);
  return bytes;
}

void BM_AssignTypicalSets(benchmark::State& state) {
  for (auto _ : state) {
    // Built and destroyed within the timed round, so setting up and releasing the document count
    // too, and every round starts with empty tables.
    document::Document doc;
    for (int i = 0; i < kTables; ++i) {
      document::AttributeTable* table = doc.newAttributeTable();
      for (const auto& [key, value] : kTypicalSets[i % kTypicalSets.size()])
        document::assign(doc, table, key, value);
      benchmark::DoNotOptimize(table);
    }
  }
  state.SetBytesProcessed(state.iterations() * typicalBytes());
}
BENCHMARK(BM_AssignTypicalSets);

// What the matcher asks of every candidate and target: is the key there,
// and its value; plus a key that is absent.
void BM_LookupTypicalSets(benchmark::State& state) {
  // Filled once, outside the timing, and kept alive through the loop because the tables vector
  // holds only plain pointers obtained from it.
  document::Document doc;
  std::vector<document::AttributeTable*> tables;
  for (int i = 0; i < kTables; ++i) {
    document::AttributeTable* table = doc.newAttributeTable();
    for (const auto& [key, value] : kTypicalSets[i % kTypicalSets.size()])
      document::assign(doc, table, key, value);
    tables.push_back(table);
  }
  for (auto _ : state) {
    std::size_t found = 0;
    for (const document::AttributeTable* table : tables) {
      // A present key is searched for twice, an absent one once. The set with both keys adds 18
      // for its class and 16 for its href.
      if (document::containsKey(table, "class")) found += document::lookup(table, "class").size();
      if (document::containsKey(table, "href")) found += document::lookup(table, "href").size();
      // No set has this key, so each table pays for one failed search, which adds 0.
      found += document::containsKey(table, "lang");
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * typicalBytes());
}
BENCHMARK(BM_LookupTypicalSets);

// One element with many distinct attributes: the slot array and its growth.
void BM_AssignManyAttributes(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> keys;
  std::int64_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    keys.push_back("a" + std::to_string(i));
    // Doubled because each key is also stored as its own value: "a10" counts as 6.
    bytes += static_cast<std::int64_t>(2 * keys.back().size());
  }
  for (auto _ : state) {
    document::Document doc;
    // A new table each round repeats the growth from empty; reusing one would turn later rounds
    // into overwrites of existing keys.
    document::AttributeTable* table = doc.newAttributeTable();
    for (const std::string& key : keys) document::assign(doc, table, key, key);
    benchmark::DoNotOptimize(document::count(table));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_AssignManyAttributes)
    ->Arg(8)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

void BM_LookupManyAttributes(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> keys;
  std::int64_t bytes = 0;
  document::Document doc;
  document::AttributeTable* table = doc.newAttributeTable();
  for (int i = 0; i < n; ++i) {
    keys.push_back("a" + std::to_string(i));
    bytes += static_cast<std::int64_t>(2 * keys.back().size());
  }
  for (const std::string& key : keys) document::assign(doc, table, key, key);
  for (auto _ : state) {
    std::size_t found = 0;
    // Every search hits, in insertion order. With 100 keys a round sums 10 * 2 + 90 * 3 = 290,
    // half of bytes, which counts keys as well.
    for (const std::string& key : keys) found += document::lookup(table, key).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LookupManyAttributes)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
