// Tokenizing and reading a generated listing page, the same bytes on every
// machine. For the documentation-like pages of the comparison, see pages.py
// and parse_timer.
#include <benchmark/benchmark.h>

#include <string>

#include "document/reader.h"
#include "document/tokenizer.h"

namespace {

// Large enough that caches do not hold the page, as with a real download.
constexpr std::size_t kPageSize = 8 * 1024 * 1024;

// A listing page: a wanted div with a link, a paragraph and a list, again and again.
std::string generatedPage() {
  std::string page = "<!DOCTYPE html>\n<html>\n<head><title>Listing</title></head>\n<body>\n";
  for (int i = 0; page.size() < kPageSize; ++i) {
    std::string n = std::to_string(i);
    page += "<div class=\"css-1d60yla ehesakb4\">\n  <a href=\"/item/" + n +
            "?ref=list&amp;page=2\" title=\"Item " + n + "\">Item " + n +
            "</a>\n  <p class=summary>A short summary, <em>with emphasis</em> &mdash; "
            "and a tail.</p>\n  <ul><li>one</li><li>two</li></ul>\n</div>\n";
  }
  return page + "</body>\n</html>\n";
}

const std::string& listingPage() {
  static const std::string page = generatedPage();
  return page;
}

void tokenize(benchmark::State& state) {
  const std::string& page = listingPage();
  std::int64_t tokens = 0;
  for (auto _ : state) {
    document::MarkupTokenizer t = document::openTokenizer(page);
    for (t.nextToken(); t.tokenKind() != document::TokenKind::EndOfInputToken; t.nextToken()) {
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(tokenize)->Unit(benchmark::kMillisecond);

void parseDocument(benchmark::State& state) {
  const std::string& page = listingPage();
  std::size_t reserved = 0;
  for (auto _ : state) {
    document::Document doc = document::parseDocument(page);
    reserved = doc.bytesReserved();
    benchmark::DoNotOptimize(doc.root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
  // Memory the tree takes beyond the page itself, per byte of page.
  state.counters["tree_bytes_per_page_byte"] =
      static_cast<double>(reserved) / static_cast<double>(page.size());
  state.counters["page_mb"] = static_cast<double>(page.size()) / 1e6;
}
BENCHMARK(parseDocument)->Unit(benchmark::kMillisecond);

}  // namespace
