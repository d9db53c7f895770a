/* The least a client can do to fetch a page and keep it: http_get's request,
 * with the reply received straight into one anonymous mapping, so the page's
 * memory is touched once, by the kernel's copy out of the socket, as it fills.
 *
 *   http_store HOST PORT PATH
 *
 * See http_request.h for the arguments and exit codes. The mapping is sized
 * from Content-Length once the header has arrived; without one it doubles by
 * remapping, which moves pages instead of copying them. Writes
 * "reply_bytes N" to standard error. */
#define _GNU_SOURCE /* mremap */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_request.h"

/* Enough for any header nginx sends, so the mapping is resized at most once
 * when the page's length is given. */
enum { kFirstSize = 1 << 16 };

static char* grow(char* data, size_t* capacity, size_t wanted) {
  long page = sysconf(_SC_PAGESIZE);
  wanted = (wanted + (size_t)page - 1) / (size_t)page * (size_t)page;
  char* moved = mremap(data, *capacity, wanted, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    perror("http_store: mremap");
    exit(1);
  }
  *capacity = wanted;
  return moved;
}

/* The Content-Length of the header in data[0, length), or -1. */
static long long contentLength(const char* data, size_t length) {
  static const char kName[] = "\r\ncontent-length:";
  const size_t nameLength = sizeof kName - 1;
  for (size_t at = 0; at + nameLength <= length; ++at) {
    if (strncasecmp(data + at, kName, nameLength) != 0) continue;
    char digits[32];
    size_t n = 0;
    for (at += nameLength; at < length && (data[at] == ' ' || data[at] == '\t'); ++at) {
    }
    while (at < length && n + 1 < sizeof digits && data[at] >= '0' && data[at] <= '9')
      digits[n++] = data[at++];
    digits[n] = '\0';
    return n > 0 ? strtoll(digits, NULL, 10) : -1;
  }
  return -1;
}

int main(int argc, char** argv) {
  int fd = sendRequest(argc, argv, "http_store");
  size_t capacity = kFirstSize;
  char* data = mmap(NULL, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    perror("http_store: mmap");
    return 1;
  }
  size_t total = 0;
  int sized = 0; /* set once the header's end has been seen */
  for (;;) {
    /* A full mapping grows before the next recv: the reply's end is only
     * known when a recv with room returns 0. */
    if (total == capacity) data = grow(data, &capacity, capacity * 2);
    ssize_t got = recv(fd, data + total, capacity - total, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failRecv("http_store");
    if (got == 0) break;
    size_t from = total > 3 ? total - 3 : 0;
    total += (size_t)got;
    if (sized) continue;
    const char* end = memmem(data + from, total - from, "\r\n\r\n", 4);
    if (end == NULL) continue;
    sized = 1;
    size_t header = (size_t)(end - data) + 4;
    long long body = contentLength(data, header);
    /* One byte more than the reply, so the recv that sees its end has room. */
    if (body >= 0 && header + (size_t)body + 1 > capacity)
      data = grow(data, &capacity, header + (size_t)body + 1);
  }
  reportReply(fd, total);
  return 0;
}
