#include "buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/call_frame.h"

namespace fetch {

BufferedReader::BufferedReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

// Overwrites the buffer, so call it only when position_ equals fill_. At the end of the data both
// become 0 and the buffer stays empty.
bool BufferedReader::refill() {
  position_ = 0;
  fill_ = source_->receive(buffer_.data(), buffer_.size(), PeerGone::endsTheData);
  received_ += fill_;
  return fill_ > 0;
}

std::string BufferedReader::endLine(std::string& line) {
  // The CR of a CR LF belongs to the ending; any other CR stays in the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Sets an empty line apart from the empty text that reports a closed peer.
  if (line.empty()) return "\r\n";
  return std::move(line);
}

std::string BufferedReader::receiveLine() {
  SCRAP_FRAME("receiveLine");
  std::string line;
  for (;;) {
    if (position_ == fill_) {
      SCRAP_LINE();
      if (!refill()) return {};
    }
    const char* start = buffer_.data() + position_;
    // The line is below the limit whenever the loop gets here, so the subtraction cannot wrap and
    // the window holds at least one byte.
    std::size_t window = std::min(fill_ - position_, kMaxLineLength - line.size());
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', window));
    if (lf != nullptr) {
      line.append(start, lf);
      position_ += static_cast<std::size_t>(lf - start) + 1;
      return endLine(line);
    }
    line.append(start, window);
    position_ += window;
    if (line.size() < kMaxLineLength) continue;
    // The cut falls between a CR and what follows it: when that is the LF,
    // the line ended after all.
    if (line.back() == '\r') {
      SCRAP_LINE();
      // If the next byte is no LF it stays unread for the next call, and the CR is returned as
      // part of the line.
      if ((position_ < fill_ || refill()) && buffer_[position_] == '\n') {
        ++position_;
        return endLine(line);
      }
    }
    return line;
  }
}

std::size_t BufferedReader::receiveBytes(PageText& body, std::size_t n) {
  SCRAP_FRAME("receiveBytes");
  std::size_t copied = std::min(fill_ - position_, n);
  body.append(std::string_view(buffer_.data() + position_, copied));
  position_ += copied;
  while (copied < n) {
    std::size_t room = 0;
    char* at = body.room(room, n - copied);
    SCRAP_LINE();
    // Never asks for more than is still wanted: with n 5000 and 1200 bytes buffered, at most 3800
    // are requested, so what follows the body stays in the source.
    std::size_t got = source_->receive(at, std::min(room, n - copied), PeerGone::endsTheData);
    if (got == 0) break;
    received_ += got;
    body.keep(got);
    copied += got;
  }
  return copied;
}

std::optional<char> BufferedReader::receiveByte() {
  SCRAP_FRAME("receiveByte");
  if (position_ == fill_ && !refill()) return std::nullopt;
  return buffer_[position_++];
}

void BufferedReader::receiveToEnd(PageText& body) {
  SCRAP_FRAME("receiveToEnd");
  body.append(std::string_view(buffer_.data() + position_, fill_ - position_));
  position_ = fill_;
  for (;;) {
    std::size_t room = 0;
    char* at = body.room(room);
    SCRAP_LINE();
    std::size_t got = source_->receive(at, room, PeerGone::fails);
    if (got == 0) return;
    received_ += got;
    body.keep(got);
  }
}

}  // namespace fetch
