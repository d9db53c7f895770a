// Appending many small pieces to a string: the trace's lines and the text
// forms that go into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace base {

// Appends to out through a cursor. Room is made ahead in steps, so a piece
// costs a check and one copy, and a short piece of known size is copied
// inline; a string's own append is a call per piece. While the writer lives,
// out may be longer than what was written: its end is room. The destructor
// cuts out to what was written, which only shortens it.
class StringWriter {
 public:
  explicit StringWriter(std::string& out) noexcept
      : out_(out), at_(out.data() + out.size()), end_(at_) {}
  // Writes over out from its start, its bytes being room; they stay in out
  // when the writer ends, as room for the next writer of a buffer that
  // serves one text after another.
  struct OverRoom {};
  StringWriter(std::string& out, OverRoom) noexcept
      : out_(out), at_(out.data()), end_(out.data() + out.size()), keepRoom_(true) {}
  ~StringWriter() {
    if (!keepRoom_) out_.erase(size());
  }
  StringWriter(const StringWriter&) = delete;
  StringWriter& operator=(const StringWriter&) = delete;

  // Room for n more bytes, so that the next n bytes of puts need no more.
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }
  void put(char c) {
    reserve(1);
    *at_++ = c;
  }
  void put(std::string_view bytes) {
    reserve(bytes.size());
    putInRoom(bytes);
  }
  // As put, after a reserve that made room for bytes.
  void putInRoom(std::string_view bytes) {
    copyBytes(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void putDecimal(std::int64_t value);
  // n bytes of c.
  void fill(std::size_t n, char c) {
    reserve(n);
    std::memset(at_, c, n);
    at_ += n;
  }
  // Bytes written so far, out's own bytes from before included.
  std::size_t size() const { return static_cast<std::size_t>(at_ - out_.data()); }
  // What was written, from out's start.
  std::string_view written() const { return {out_.data(), size()}; }
  // Keeps only the first size bytes written; the rest becomes room.
  void truncate(std::size_t size) { at_ = out_.data() + size; }
  // Writes bytes over written ones, from at on.
  void overwrite(std::size_t at, std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(out_.data() + at, bytes.data(), bytes.size());
  }
  // Cuts out to what was written, so that out can be changed as a string;
  // resume() then goes on after out's bytes.
  std::string& settle() {
    out_.erase(size());
    end_ = at_;
    return out_;
  }
  void resume() {
    at_ = out_.data() + out_.size();
    end_ = at_;
  }

 private:
  // memcpy, with pieces of up to 16 bytes (most names, values and words of
  // a line) copied in line: a call to the library per piece cost more than
  // the copy. Each short piece is read whole before any byte is written.
  static void copyBytes(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copyEnds<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copyEnds<std::uint32_t>(to, from, n);
    } else if (n >= 2) {
      copyEnds<std::uint16_t>(to, from, n);
    } else if (n == 1) {
      *to = *from;
    }
  }
  // The first and the last word of a piece of one to two words.
  template <typename Word>
  static void copyEnds(char* to, const char* from, std::size_t n) {
    Word first;
    Word last;
    std::memcpy(&first, from, sizeof first);
    std::memcpy(&last, from + n - sizeof last, sizeof last);
    std::memcpy(to, &first, sizeof first);
    std::memcpy(to + n - sizeof last, &last, sizeof last);
  }

  // Out of line: most pieces fit the room made for the ones before.
  void grow(std::size_t n);

  std::string& out_;
  // The next byte to write and the end of the room, both in out.
  char* at_;
  char* end_;
  bool keepRoom_ = false;
};

}  // namespace base
