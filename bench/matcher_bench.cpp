// The matcher with the built-in descriptor over a listing-shaped tree, trace
// included (written to /dev/null, one flushed line at a time as in a run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app/scrap.h"
#include "document/render.h"
#include "sample_tree.h"

namespace {

// Points standard output at /dev/null for its lifetime.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_;
};

// Arguments: wanted divs, filler blocks per wanted div. Bytes are those of
// the tree's markup form, the size of the page it stands for.
void BM_MatchBuiltinDescriptor(benchmark::State& state) {
  document::Document doc;
  const document::Node* root =
      bench::listingPage(doc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto pageBytes = static_cast<std::int64_t>(document::renderNode(root).size());
  SilencedStdout silenced;
  for (auto _ : state) {
    app::Entry entry;
    entry.desc.push_back(app::builtinDescriptor());
    app::Entry result = app::getEntryFromHtml(entry, root);
    benchmark::DoNotOptimize(result.desc.data());
  }
  state.SetBytesProcessed(state.iterations() * pageBytes);
}
BENCHMARK(BM_MatchBuiltinDescriptor)
    ->Args({2000, 10})
    ->Args({2000, 0})
    ->Args({10, 10})
    ->Unit(benchmark::kMillisecond);

}  // namespace
