/* Shared by the floor peers: one buffer written whole, as one write(2) when
 * the kernel takes it all, retried on EINTR and after a short write. */
#ifndef PEER_WRITE_ALL_H
#define PEER_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

/* Returns 0, or -1 with errno set. */
static int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return -1;
    data += written;
    size -= (size_t)written;
  }
  return 0;
}

#endif
