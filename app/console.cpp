#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/failures.h"
#include "base/call_frame.h"
#include "base/error.h"

namespace app {

void printLine(std::initializer_list<std::string_view> pieces) {
  flockfile(stdout);
  for (std::string_view piece : pieces) {
    if (!piece.empty()) (void)!fwrite_unlocked(piece.data(), 1, piece.size(), stdout);
  }
  (void)!fputc_unlocked('\n', stdout);
  (void)!fflush_unlocked(stdout);
  // A failed write leaves the stream in error; later lines must still be tried.
  clearerr_unlocked(stdout);
  funlockfile(stdout);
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

}  // namespace app
