// The one reader of every connection: a 4000-byte buffer over a byte source,
// the line rules, and byte reads that go straight into a reply body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_source.h"
#include "page_text.h"

namespace fetch {

// Bytes held between line reads: one server reply's head arrives in few reads.
inline constexpr std::size_t kReadBufferSize = 4000;
// A line is cut after this many bytes so a peer cannot grow it without bound.
inline constexpr std::size_t kMaxLineLength = 1'000'001;

class BufferedReader {
 public:
  explicit BufferedReader(std::unique_ptr<ByteSource> source);

  // One line without its ending (LF, or CR LF); a CR anywhere else is a byte
  // of the line. An empty line comes back as "\r\n"; the empty text means the
  // peer closed, and a partial line is then dropped. At most kMaxLineLength
  // bytes per call; the rest of a longer line is read by the next call.
  std::string receiveLine();
  // Appends up to n bytes to body; fewer only when the data ended. Bytes
  // beyond the buffer are read into the body in large pieces.
  std::size_t receiveBytes(PageText& body, std::size_t n);
  // The next byte, or nothing when the data ended.
  std::optional<char> receiveByte();
  // Appends everything up to the end of the connection, which must end in
  // order (see PeerGone::fails).
  void receiveToEnd(PageText& body);

  void sendAll(std::string_view bytes) { source_->sendAll(bytes); }
  void close() { source_->close(); }
  // Bytes taken from the source so far, and those of them already read
  // out: a reply that never started leaves received() at the consumed()
  // count from before it.
  std::uint64_t received() const { return received_; }
  std::uint64_t consumed() const { return received_ - (fill_ - position_); }

 private:
  // Refills the empty buffer; false at the end of the data.
  bool refill();
  // The line whose LF was just consumed, as receiveLine returns it.
  static std::string endLine(std::string& line);

  std::unique_ptr<ByteSource> source_;
  std::array<char, kReadBufferSize> buffer_{};
  std::size_t fill_ = 0;
  std::size_t position_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace fetch
