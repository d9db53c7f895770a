// Tokenizing and reading a realistic page: the HTML documentation installed on
// the machine, concatenated in sorted path order until the page is large
// enough, so that every run on the same machine reads the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "document/reader.h"
#include "document/tokenizer.h"

namespace {

// Large enough that caches do not hold the page, as with a real download.
constexpr std::size_t kPageSize = 8 * 1024 * 1024;
constexpr const char* kDocumentation = "/usr/share/doc";

// A fallback when the machine has no HTML documentation: a listing page.
std::string generatedPage() {
  std::string page = "<!DOCTYPE html>\n<html>\n<head><title>Listing</title></head>\n<body>\n";
  for (int i = 0; page.size() < kPageSize; ++i) {
    std::string n = std::to_string(i);
    page += "<div class=\"css-1d60yla ehesakb4\">\n  <a href=\"/item/" + n +
            "?ref=list&amp;page=2\" title=\"Item " + n + "\">Item " + n +
            "</a>\n  <p class=summary>A short summary, <em>with emphasis</em> &mdash; "
            "and a tail.</p>\n  <ul><li>one<li>two</ul>\n</div>\n";
  }
  return page + "</body>\n</html>\n";
}

const std::string& realisticPage() {
  static const std::string page = [] {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(kDocumentation, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const auto& path = it->path();
      if (it->is_regular_file(error) &&
          (path.extension() == ".html" || path.extension() == ".htm")) {
        files.push_back(path);
      }
    }
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& path : files) {
      if (all.size() >= kPageSize) break;
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      all += bytes.str();
    }
    if (all.size() < 64 * 1024) return generatedPage();
    std::string repeated;
    while (repeated.size() < kPageSize) repeated += all;
    return repeated;
  }();
  return page;
}

void tokenize(benchmark::State& state) {
  const std::string& page = realisticPage();
  std::int64_t tokens = 0;
  for (auto _ : state) {
    document::MarkupTokenizer t = document::openTokenizer(page, "bench");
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
  const std::string& page = realisticPage();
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
