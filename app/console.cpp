#include "console.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "app/failures.h"
#include "base/call_frame.h"
#include "base/error.h"
#include "base/write_whole.h"

namespace app {

namespace {

// Buffers of lines that have ended, kept with their capacity for the next
// lines. Lines nest only a few deep (a line open while printLine writes
// another); a buffer beyond these is freed.
constexpr std::size_t kIdleBuffers = 4;

struct IdleBuffers {
  std::array<std::string, kIdleBuffers> buffers;
  std::size_t count = 0;
};

IdleBuffers& idleBuffers() {
  static IdleBuffers idle;
  return idle;
}

std::string takeIdleBuffer() {
  IdleBuffers& idle = idleBuffers();
  if (idle.count == 0) return {};
  std::string buffer = std::move(idle.buffers[--idle.count]);
  buffer.clear();
  return buffer;
}

}  // namespace

void printLine(std::initializer_list<std::string_view> pieces) {
  ConsoleLine line;
  for (std::string_view piece : pieces) line << piece;
  line.print();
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

ConsoleLine::ConsoleLine() : bytes_(takeIdleBuffer()) {}

ConsoleLine::~ConsoleLine() {
  IdleBuffers& idle = idleBuffers();
  if (idle.count < kIdleBuffers) idle.buffers[idle.count++] = std::move(bytes_);
}

ConsoleLine& ConsoleLine::operator<<(std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  bytes_.append(digits, end);
  return *this;
}

void ConsoleLine::print() {
  bytes_.push_back('\n');
  // Standard output is written only here, never through stdio: with the one
  // thread, one write(2) per line keeps every line whole and visible at once.
  base::writeWhole(STDOUT_FILENO, bytes_);
}

}  // namespace app
