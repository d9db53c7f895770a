#include "string_writer.h"

#include <algorithm>
#include <charconv>

namespace base {

namespace {
// Room is made at least this much at a time: most trace lines fit in one
// step, and filling this many bytes ahead costs less than a call per piece.
constexpr std::size_t kRoomStep = 256;
// The digits of the longest 64-bit decimal, its sign included.
constexpr std::size_t kMostDecimalBytes = 20;
}  // namespace

void StringWriter::grow(std::size_t n) {
  const std::size_t used = size();
  // A string that must reallocate for this at least doubles its capacity.
  out_.resize(used + std::max(n, kRoomStep));
  at_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void StringWriter::putDecimal(std::int64_t value) {
  reserve(kMostDecimalBytes);
  at_ = std::to_chars(at_, at_ + kMostDecimalBytes, value).ptr;
}

}  // namespace base
