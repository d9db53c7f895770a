// The seam between reply reading and the transport: the web client reads and
// writes through this, so tests and fuzzers can feed replies from a buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fetch {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // One line without its ending (CR LF, LF or lone CR); an empty line comes
  // back as "\r\n"; the empty text means the peer closed. At most 1,000,001
  // bytes per call; the rest of a longer line is read by the next call.
  virtual std::string receiveLine() = 0;
  // Appends up to n bytes to out; fewer only when the peer closed. Returns
  // the number appended.
  virtual std::size_t receiveBytes(std::string& out, std::size_t n) = 0;
  // Sends every byte; a peer that has gone ends the send quietly.
  virtual void sendAll(std::string_view bytes) = 0;
  // Ends TLS (if running) and closes; closing twice is harmless.
  virtual void close() = 0;
};

}  // namespace fetch
