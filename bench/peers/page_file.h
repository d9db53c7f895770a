/* Shared by the peer programs: read a whole page into memory, and a clock. */
#ifndef PEER_PAGE_FILE_H
#define PEER_PAGE_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct page {
  char* bytes;
  size_t length;
};

/* Reads path, or standard input for "-", whole; exits on failure. */
static struct page readPage(const char* path) {
  FILE* in = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (in == NULL) {
    perror(path);
    exit(2);
  }
  struct page page = {NULL, 0};
  size_t capacity = 1 << 16;
  page.bytes = malloc(capacity);
  for (;;) {
    if (page.length == capacity) {
      capacity *= 2;
      page.bytes = realloc(page.bytes, capacity);
    }
    if (page.bytes == NULL) {
      fputs("out of memory\n", stderr);
      exit(2);
    }
    size_t got = fread(page.bytes + page.length, 1, capacity - page.length, in);
    if (got == 0) break;
    page.length += got;
  }
  if (ferror(in)) {
    perror(path);
    exit(2);
  }
  if (in != stdin) fclose(in);
  return page;
}

static double nowSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static const char kWantedClass[] = "css-1d60yla ehesakb4";

#endif
