// The markup form of nodes: a whole listing tree, and the one link the
// matcher's "found key" line prints for every harvested target.
#include <benchmark/benchmark.h>

#include <string>

#include "document/render.h"
#include "sample_tree.h"

namespace {

// The tree is built before the timed loop, so only rendering is measured. The argument is the
// number of wanted divs, each after 10 filler blocks: 2000 brings 20000 fillers, 10 brings 100.
void BM_RenderListingPage(benchmark::State& state) {
  document::Document doc;
  const document::Node* root = bench::listingPage(doc, static_cast<int>(state.range(0)), 10);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = document::renderNode(root);
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  // The library wants the total over all iterations, hence the running sum.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RenderListingPage)->Arg(2000)->Arg(10)->Unit(benchmark::kMillisecond);

// Index 2 makes wantedDiv add 2 % 3 + 1 = 3 links. The two firstChild steps go from html to the
// div and on to its first link, the only one rendered.
void BM_RenderOneLink(benchmark::State& state) {
  document::Document doc;
  document::Node* html = doc.makeElement("html");
  bench::wantedDiv(doc, html, 2);
  const document::Node* link = html->firstChild()->firstChild();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = document::renderNode(link);
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RenderOneLink);

// The div is never appended to a tree, as only its two-entry table is rendered.
void BM_RenderTable(benchmark::State& state) {
  document::Document doc;
  document::Node* div = doc.makeElement("div");
  bench::attribute(doc, div, "class", "css-1d60yla ehesakb4");
  bench::attribute(doc, div, "data-id", "4711");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = document::renderTable(document::attributesOf(div));
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RenderTable);

}  // namespace
