#include "buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/call_frame.h"

namespace fetch {

BufferedReader::BufferedReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

bool BufferedReader::refill() {
  position_ = 0;
  fill_ = source_->receive(buffer_.data(), buffer_.size(), PeerGone::endsTheData);
  received_ += fill_;
  return fill_ > 0;
}

std::size_t BufferedReader::skipBuffered(std::size_t n) {
  std::size_t run = std::min(fill_ - position_, n);
  position_ += run;
  return run;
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
    std::size_t window = std::min(fill_ - position_, kMaxLineLength - line.size());
    const char* end = start + window;
    const char* stop = static_cast<const char*>(std::memchr(start, '\n', window));
    if (stop == nullptr) stop = end;
    if (const void* cr = std::memchr(start, '\r', static_cast<std::size_t>(stop - start))) {
      stop = static_cast<const char*>(cr);
    }
    line.append(start, stop);
    position_ += static_cast<std::size_t>(stop - start);
    if (stop == end) {
      if (line.size() == kMaxLineLength) return line;
      continue;
    }
    ++position_;
    if (*stop == '\r') {
      // A CR LF pair is one ending; wait for the byte after the CR to know.
      SCRAP_LINE();
      if (position_ < fill_ || refill()) {
        if (buffer_[position_] == '\n') ++position_;
      }
    }
    if (line.empty()) return "\r\n";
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
    char* at = body.room(room);
    SCRAP_LINE();
    std::size_t got = source_->receive(at, std::min(room, n - copied), PeerGone::endsTheData);
    if (got == 0) break;
    received_ += got;
    body.keep(got);
    copied += got;
  }
  return copied;
}

std::size_t BufferedReader::skipBytes(std::size_t n) {
  SCRAP_FRAME("skipBytes");
  std::size_t skipped = 0;
  while (skipped < n) {
    SCRAP_LINE();
    if (position_ == fill_ && !refill()) break;
    skipped += skipBuffered(n - skipped);
  }
  return skipped;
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
