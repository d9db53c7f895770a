#include "console.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "app/failures.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "base/write_whole.h"

namespace app {

namespace {

// Depths of open lines that keep a buffer between lines (code nests no deeper
// than one line open while printLine writes another); deeper ones own theirs.
constexpr int kKeptLineBuffers = 4;

// A buffer for each kept depth, with its capacity for the next line there.
// Lines are scoped objects: they end in reverse order.
struct LineBuffers {
  std::array<std::string, kKeptLineBuffers> buffers;
  int open = 0;
};

// A line of up to this many bytes, its line feed included, is put together
// on the stack: most lines of pieces are short, and a buffer of the line's
// own would cost more than the copies.
constexpr std::size_t kShortLine = 512;

// Made before main, as no line is printed earlier: a function's own static
// would test its guard at every line.
LineBuffers gLineBuffers;

LineBuffers& lineBuffers() {
  return gLineBuffers;
}

std::string& openLine(std::string& own) {
  LineBuffers& lines = lineBuffers();
  int depth = lines.open++;
  if (depth >= kKeptLineBuffers) return own;
  return lines.buffers[depth];
}

// Standard output is written only here, never through stdio: with the one
// thread, one write(2) per line keeps every line whole and visible at once.
void writeLine(std::string_view bytes) {
  base::writeWhole(STDOUT_FILENO, bytes);
}

}  // namespace

void printLine(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 1;  // and the line feed
  for (std::string_view piece : pieces) size += piece.size();
  if (size > kShortLine) {
    ConsoleLine line;
    for (std::string_view piece : pieces) line << piece;
    line.print();
    return;
  }
  char bytes[kShortLine];
  char* at = bytes;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  *at++ = '\n';
  writeLine({bytes, static_cast<std::size_t>(at - bytes)});
}

std::string readInputLine(int fd) {
  SCRAP_FRAME("readInputLine");
  std::string line;
  // One byte at a time so nothing past the line is consumed from the stream.
  for (;;) {
    char byte;
    SCRAP_LINE();
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) {
      if (byte == '\n') break;
      line.push_back(byte);
      continue;
    }
    if (n == 0) {
      if (line.empty()) base::raise(failure::endOfInput);
      return line;
    }
    if (errno == EINTR) continue;
    int error = errno;
    base::raise(failure::readError, {base::decimal(error), std::strerror(error)});
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ConsoleLine::ConsoleLine()
    : bytes_(openLine(own_)), writer_(bytes_, base::StringWriter::OverRoom{}) {}

ConsoleLine::~ConsoleLine() {
  --lineBuffers().open;
}

ConsoleLine& ConsoleLine::operator<<(std::int64_t value) {
  out().putDecimal(value);
  return *this;
}

void ConsoleLine::print() {
  printFrom(0);
}

void ConsoleLine::printFrom(std::size_t start) {
  if (settled_) {
    // A line given out as a string has its room made by its writer (the
    // result line is measured first): the line feed goes where it made it.
    bytes_.push_back('\n');
    writeLine(std::string_view(bytes_).substr(start));
    return;
  }
  writer_.put('\n');
  writeLine(writer_.written().substr(start));
}

}  // namespace app
