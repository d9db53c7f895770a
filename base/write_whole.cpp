/*
 * Loops over write(2), advancing by what each call accepted; a zero return also ends it, so it
 * cannot spin.
 */
#include "write_whole.h"

#include <unistd.h>

#include <cerrno>

namespace base {

void writeWhole(int fd, const char* data, std::size_t size) noexcept {
  const int savedErrno = errno;
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  errno = savedErrno;
}

}  // namespace base
