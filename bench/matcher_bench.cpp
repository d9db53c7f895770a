// The matcher with the built-in descriptor over a listing-shaped tree, trace
// included, against the floor of its output: the same lines replayed with one
// write(2) each. Both write into a scratch file, as a run's redirected output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/scrap.h"
#include "document/render.h"
#include "sample_tree.h"

namespace {

// Points standard output at a fresh scratch file for its lifetime.
class RedirectedStdout {
 public:
  RedirectedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    char path[] = "/tmp/matcher_bench_XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    dup2(file_, STDOUT_FILENO);
  }
  ~RedirectedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(file_);
  }
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

  // Empties the file, so every round writes into the same fresh state.
  void rewind() {
    ftruncate(file_, 0);
    lseek(file_, 0, SEEK_SET);
  }
  std::string contents() const {
    std::string text;
    char chunk[1 << 16];
    for (off_t at = 0;;) {
      ssize_t n = pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int saved_;
  int file_;
};

void matchOnce(const document::Node* root) {
  app::Entry entry;
  entry.desc.push_back(app::builtinDescriptor());
  app::Entry result = app::getEntryFromHtml(entry, root);
  benchmark::DoNotOptimize(result.desc.data());
}

// Arguments: wanted divs, filler blocks per wanted div. Bytes are those of
// the tree's markup form, the size of the page it stands for.
void BM_MatchBuiltinDescriptor(benchmark::State& state) {
  document::Document doc;
  const document::Node* root =
      bench::listingPage(doc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const auto pageBytes = static_cast<std::int64_t>(document::renderNode(root).size());
  RedirectedStdout output;
  for (auto _ : state) {
    state.PauseTiming();
    output.rewind();
    state.ResumeTiming();
    matchOnce(root);
  }
  state.SetBytesProcessed(state.iterations() * pageBytes);
}

// The matcher's own trace lines, written back one write(2) per line: the
// floor of what the trace can cost. Each round runs the matcher and then the
// replay, back to back, so the ratio holds while the machine's speed drifts.
void BM_MatchOverReplay(benchmark::State& state) {
  document::Document doc;
  const document::Node* root =
      bench::listingPage(doc, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  RedirectedStdout output;
  matchOnce(root);
  const std::string trace = output.contents();
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < trace.size();) {
    std::size_t end = trace.find('\n', at) + 1;
    lines.emplace_back(trace.data() + at, end - at);
    at = end;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration matching{}, replaying{};
  for (auto _ : state) {
    output.rewind();
    Clock::time_point start = Clock::now();
    matchOnce(root);
    Clock::time_point matched = Clock::now();
    output.rewind();
    Clock::time_point replayStart = Clock::now();
    for (std::string_view line : lines) (void)!write(STDOUT_FILENO, line.data(), line.size());
    Clock::time_point replayed = Clock::now();
    matching += matched - start;
    replaying += replayed - replayStart;
  }
  using Ms = std::chrono::duration<double, std::milli>;
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["match_ms"] = Ms(matching).count() / rounds;
  state.counters["replay_ms"] = Ms(replaying).count() / rounds;
  state.counters["ratio"] = Ms(matching).count() / Ms(replaying).count();
}

#define SCRAP_PAGE_SHAPES(bm) \
  BENCHMARK(bm)->Args({2000, 10})->Args({2000, 0})->Args({10, 10})->Unit(benchmark::kMillisecond)
SCRAP_PAGE_SHAPES(BM_MatchBuiltinDescriptor);
SCRAP_PAGE_SHAPES(BM_MatchOverReplay);

}  // namespace
