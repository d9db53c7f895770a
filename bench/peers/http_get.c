/* The least a client can do to fetch a page: one HTTP/1.1 GET over a plain
 * TCP connection, the whole reply read and thrown away.
 *
 *   http_get HOST PORT PATH
 *
 * See http_request.h for the arguments and exit codes. Writes
 * "reply_bytes N" to standard error. */
#include <errno.h>
#include <sys/socket.h>

#include "http_request.h"

/* Large reads, so the floor counts the transfer and not a crowd of small reads. */
enum { kReadSize = 1 << 20 };
static char buffer[kReadSize];

int main(int argc, char** argv) {
  int fd = sendRequest(argc, argv, "http_get");
  unsigned long long total = 0;
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failRecv("http_get");
    if (got == 0) break;
    total += (unsigned long long)got;
  }
  reportReply(fd, total);
  return 0;
}
