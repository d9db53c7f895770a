/* The least a client can do to fetch a page: one HTTP/1.1 GET over a plain
 * TCP connection, the whole reply read and thrown away.
 *
 *   http_get HOST PORT PATH
 *
 * HOST is a numeric IPv4 address (no name lookup). The request asks the
 * server to close the connection, so the reply ends at end of stream and
 * nothing is parsed. Writes "reply_bytes N" to standard error. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "write_all.h"

/* Large reads, so the floor counts the transfer and not a crowd of small reads. */
enum { kReadSize = 1 << 20 };
static char buffer[kReadSize];

int main(int argc, char** argv) {
  if (argc != 4) {
    fputs("usage: http_get HOST PORT PATH\n", stderr);
    return 2;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)strtoul(argv[2], NULL, 10));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    fprintf(stderr, "http_get: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("http_get: connect");
    return 1;
  }
  int length =
      snprintf(buffer, sizeof buffer, "GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n",
               argv[3], argv[1], argv[2]);
  if (length < 0 || (size_t)length >= sizeof buffer || writeAll(fd, buffer, (size_t)length) != 0) {
    perror("http_get: send");
    return 1;
  }
  unsigned long long total = 0;
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      perror("http_get: recv");
      return 1;
    }
    if (got == 0) break;
    total += (unsigned long long)got;
  }
  close(fd);
  fprintf(stderr, "reply_bytes %llu\n", total);
  return 0;
}
