// What the buffered reader reads from and the web client sends through: a
// plain socket, a TLS session, or bytes in memory for tests, fuzzers and
// benchmarks. Sources only move bytes; the line rules live in the reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace fetch {

// How a read treats a peer that goes away without an orderly end (a reset,
// or a TLS session cut without its close notification).
enum class PeerGone {
  // Reads as the end of the data, as when the peer closed: the reply's own
  // framing then says whether anything is missing.
  endsTheData,
  // Fails: the end of the connection is the only end of the data, so a cut
  // there would pass for a complete page.
  fails,
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to length (> 0) bytes into buffer and returns how many arrived;
  // 0 is the end of the data. Waits without a time limit.
  virtual std::size_t receive(char* buffer, std::size_t length, PeerGone gone) = 0;
  // Sends every byte; a peer that has gone ends the send quietly, and the
  // next read then finds the end.
  virtual void sendAll(std::string_view bytes) = 0;
  // Ends TLS (if running) and closes; closing twice is harmless.
  virtual void close() = 0;
};

}  // namespace fetch
