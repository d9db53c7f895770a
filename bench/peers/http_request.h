/* Shared by the fetching floor peers: the argument check, the connection and
 * the one request, and the closing report. Each peer differs only in where
 * the reply's bytes go.
 *
 *   PEER HOST PORT PATH
 *
 * HOST is a numeric IPv4 address (no name lookup). The request asks the
 * server to close the connection, so the reply ends at end of stream and
 * nothing is parsed. Exits 2 on bad arguments and 1 when the connection or
 * the request fails. */
#ifndef PEER_HTTP_REQUEST_H
#define PEER_HTTP_REQUEST_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "write_all.h"

/* Connects and sends the GET; returns the socket, or exits. */
static int sendRequest(int argc, char** argv, const char* name) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s HOST PORT PATH\n", name);
    exit(2);
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)strtoul(argv[2], NULL, 10));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    fprintf(stderr, "%s: not an IPv4 address: %s\n", name, argv[1]);
    exit(2);
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    fprintf(stderr, "%s: connect: %s\n", name, strerror(errno));
    exit(1);
  }
  char request[8192];
  int length = snprintf(request, sizeof request,
                        "GET %s HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n", argv[3],
                        argv[1], argv[2]);
  if (length < 0 || (size_t)length >= sizeof request) {
    fprintf(stderr, "%s: request too long\n", name);
    exit(2);
  }
  if (writeAll(fd, request, (size_t)length) != 0) {
    fprintf(stderr, "%s: send: %s\n", name, strerror(errno));
    exit(1);
  }
  return fd;
}

/* Exits after a failed recv, with the same report from every peer. */
static void failRecv(const char* name) {
  fprintf(stderr, "%s: recv: %s\n", name, strerror(errno));
  exit(1);
}

/* The figure compare.py checks against the page's size. */
static void reportReply(int fd, unsigned long long total) {
  close(fd);
  fprintf(stderr, "reply_bytes %llu\n", total);
}

#endif
