// Reply reading from memory: the reader's lines and byte reads, and the web
// client's body framing (length, chunked, until close) on top of them. No
// network: every read is a copy from memory, so the figures are the cost of
// our own code per byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fetch/buffered_reader.h"
#include "fetch/headers.h"
#include "fetch/web_client.h"
#include "support/memory_source.h"

namespace {

// A reader over the bytes in memory, then the end of the data.
std::unique_ptr<fetch::BufferedReader> memoryReader(testing_support::MemoryPeer& peer) {
  return std::make_unique<fetch::BufferedReader>(
      std::make_unique<testing_support::MemorySource>(peer));
}

// Page-like body bytes of the given size.
std::string body(std::size_t size) {
  const std::string_view piece =
      "<div class=\"css-1d60yla ehesakb4\"><a href=\"https://shop.example.test/item/7/1\">Item "
      "7</a></div>\n<p class=\"body-text\">The reply body is read into one string.</p>\n";
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

void readAllLines(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    testing_support::MemoryPeer peer;
    peer.replies = script;
    auto connection = memoryReader(peer);
    std::size_t lines = 0;
    while (!connection->receiveLine().empty()) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
}

// Header-sized lines, the shape of a reply head.
void BM_ReceiveLineShort(benchmark::State& state) {
  std::string script;
  for (int i = 0; script.size() < 1'000'000; ++i)
    script += "X-Header-" + std::to_string(i) + ": some header value of a usual size\r\n";
  readAllLines(state, script);
}
BENCHMARK(BM_ReceiveLineShort);

// Lines far longer than the read buffer, each assembled from many refills.
void BM_ReceiveLineLong(benchmark::State& state) {
  std::string script;
  for (int i = 0; i < 10; ++i) script += std::string(100'000, 'x') + "\r\n";
  readAllLines(state, script);
}
BENCHMARK(BM_ReceiveLineLong);

// One byte read of a whole body, as for a Content-Length.
void BM_ReceiveBytes(benchmark::State& state) {
  const std::string script = body(10'000'000);
  for (auto _ : state) {
    testing_support::MemoryPeer peer;
    peer.replies = script;
    auto connection = memoryReader(peer);
    fetch::PageText out;
    out.reserve(script.size());  // as the client does from Content-Length
    connection->receiveBytes(out, script.size());
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
}
BENCHMARK(BM_ReceiveBytes)->Unit(benchmark::kMillisecond);

// One whole fetch through the web client, the reply played from memory.
void fetchReply(benchmark::State& state, const std::string& reply, std::size_t bodySize) {
  for (auto _ : state) {
    testing_support::MemoryPeer peer;
    peer.replies = reply;
    auto client =
        fetch::makeWebClient(std::string(fetch::kProductToken), fetch::kRedirectLimit, nullptr,
                             std::nullopt, fetch::kNoWaitLimit, fetch::newHeaderTable(),
                             [&peer](const std::string&, int, bool,
                                     fetch::TlsContext*) -> std::unique_ptr<fetch::ByteSource> {
                               return std::make_unique<testing_support::MemorySource>(peer);
                             });
    fetch::PageText page = fetch::fetchPage(*client, "http://127.0.0.1:8080/page.html");
    if (page.size() != bodySize) state.SkipWithError("body of the wrong size");
    fetch::closeWebClient(*client);
    benchmark::DoNotOptimize(page.view().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

constexpr std::size_t kBodySize = 10'000'000;

void BM_FetchContentLength(benchmark::State& state) {
  const std::string page = body(kBodySize);
  const std::string reply =
      "HTTP/1.1 200 OK\r\nServer: test\r\nContent-Type: text/html\r\n"
      "Content-Length: " +
      std::to_string(page.size()) + "\r\nConnection: keep-alive\r\n\r\n" + page;
  fetchReply(state, reply, page.size());
}
BENCHMARK(BM_FetchContentLength)->Unit(benchmark::kMillisecond);

// Argument: the chunk size. Small chunks weigh the chunk-size lines.
void BM_FetchChunked(benchmark::State& state) {
  const std::string page = body(kBodySize);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t at = 0; at < page.size(); at += chunk) {
    std::size_t n = std::min(chunk, page.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    reply += size;
    reply.append(page, at, n);
    reply += "\r\n";
  }
  reply += "0\r\n\r\n";
  fetchReply(state, reply, page.size());
}
BENCHMARK(BM_FetchChunked)->Arg(100)->Arg(8192)->Unit(benchmark::kMillisecond);

// No length and no chunks: the body runs to the server's close.
void BM_FetchUntilClose(benchmark::State& state) {
  const std::string page = body(kBodySize);
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + page;
  fetchReply(state, reply, page.size());
}
BENCHMARK(BM_FetchUntilClose)->Unit(benchmark::kMillisecond);

}  // namespace
