// The console primitives: every line of standard output goes through
// printLine (or a ConsoleLine), and the URL is read with readInputLine.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/string_writer.h"

namespace app {

// Writes the pieces and a line feed as one line, in one write(2), so it is
// visible at once and never interleaved.
// Write errors are ignored: a closed standard output must not end the run.
void printLine(std::initializer_list<std::string_view> pieces);

// A line built in place in a buffer of its own, for lines whose pieces are
// text forms: they are rendered straight into it. print() writes it as
// printLine does, and may be called again after changing the bytes. A line
// opened while another is still being built gets another buffer, so both
// print whole. The first few depths of open lines keep their buffers for the
// next line, so a run allocates for its longest lines only, and the bytes
// of the last line there are room for the next; a line nested deeper builds
// in a buffer of its own.
class ConsoleLine {
 public:
  ConsoleLine();
  ~ConsoleLine();
  ConsoleLine(const ConsoleLine&) = delete;
  ConsoleLine& operator=(const ConsoleLine&) = delete;

  ConsoleLine& operator<<(std::string_view piece) {
    out().put(piece);
    return *this;
  }
  ConsoleLine& operator<<(std::int64_t value);
  // Where text forms write the line, with no call per piece.
  base::StringWriter& out() {
    if (settled_) {
      writer_.resume();
      settled_ = false;
    }
    return writer_;
  }
  // The bytes so far as a string, for text forms that append to one.
  std::string& bytes() {
    if (!settled_) writer_.settle();
    settled_ = true;
    return bytes_;
  }
  void print();
  // Prints the bytes from start on as the line, for a line that shares its
  // buffer with the one printed next.
  void printFrom(std::size_t start);

 private:
  std::string own_;
  std::string& bytes_;
  base::StringWriter writer_;
  // Whether bytes() handed out the line, which may have been changed since.
  bool settled_ = false;
};

// One line of the input descriptor, without its LF (and a CR right before it).
// Raises EOFError at end of input before any byte, IOError on a read error.
std::string readInputLine(int fd);

}  // namespace app
