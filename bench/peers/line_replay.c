/* Writes a file's lines into another file with one write(2) per line, the
 * way the scraper must write its trace: each line whole, as soon as it is
 * made, never batched.
 *
 *   line_replay INPUT OUTPUT
 *
 * The input is mapped, not read, so the replay costs the writes and little
 * else. Each write is retried on EINTR and after a short write. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "write_all.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: line_replay INPUT OUTPUT\n", stderr);
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  struct stat info;
  if (in < 0 || fstat(in, &info) != 0) {
    perror(argv[1]);
    return 1;
  }
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    perror(argv[2]);
    return 1;
  }
  size_t size = (size_t)info.st_size;
  const char* data = NULL;
  if (size > 0) {
    data = mmap(NULL, size, PROT_READ, MAP_PRIVATE, in, 0);
    if (data == MAP_FAILED) {
      perror("mmap");
      return 1;
    }
  }
  unsigned long long lines = 0;
  for (size_t at = 0; at < size;) {
    const char* end = memchr(data + at, '\n', size - at);
    size_t length = end != NULL ? (size_t)(end - (data + at)) + 1 : size - at;
    if (writeAll(out, data + at, length) != 0) {
      perror(argv[2]);
      return 1;
    }
    at += length;
    ++lines;
  }
  fprintf(stderr, "lines %llu\n", lines);
  return 0;
}
