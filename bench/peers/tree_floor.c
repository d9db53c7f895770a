/* The least a tree build of a page costs here: the scraper's parse does all of
 * this and more, so on pages of ordinary markup its time cannot go below this
 * program's. (A tag of a million attributes is the exception: the reader
 * passes over such a list with a block scan, this program byte by byte.)
 *
 *   tree_floor FILE|-
 *
 * It finds tags and text with a block scan, makes one record per element,
 * text run and comment (16 and 12 bytes, linked by 32-bit offsets in one
 * mapping of huge pages, as the scraper's tree is) and keeps the open
 * elements on a stack. It reads no attribute, decodes no reference, folds no
 * case, closes nothing implicitly, turns no line end and records no
 * diagnostic, all of which the scraper's reader must do. Writes
 * "parse_seconds" and "nodes" to standard error. */
#include <stdint.h>
#include <sys/mman.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "page_file.h"

/* As the scraper's records: a link is an offset in 4-byte units from the
 * region's start, 0 for none. */
struct record {
  int32_t next;
  uint32_t meta;  /* the kind in the top bits, then the length */
  uint32_t where; /* the bytes' offset in the page */
  int32_t first;  /* elements only */
};
#define kElement 0u
#define kText (1u << 30)
#define kComment (2u << 30)
#define kUnit 4

struct open {
  uint32_t record;
  const char* name;
  size_t length;
};

static const char* findByte(const char* p, const char* end, char wanted) {
#ifdef __SSE2__
  const __m128i pattern = _mm_set1_epi8(wanted);
  while (end - p >= 16) {
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)p), pattern));
    if (mask != 0) return p + __builtin_ctz((unsigned)mask);
    p += 16;
  }
#endif
  const char* found = memchr(p, wanted, (size_t)(end - p));
  return found != NULL ? found : end;
}

static int letter(unsigned char c) {
  return (unsigned)((c | 0x20) - 'a') < 26u;
}
static int nameByte(unsigned char c) {
  return letter(c) || (unsigned)(c - '0') < 10u || c == '-' || c == ':';
}

static int isVoid(const char* name, size_t length) {
  static const char* const kVoid[] = {"area",  "base", "br",   "col",    "hr",  "img",
                                      "input", "link", "meta", "source", "wbr", "param"};
  for (size_t i = 0; i < sizeof kVoid / sizeof kVoid[0]; i++) {
    if (strlen(kVoid[i]) == length && memcmp(kVoid[i], name, length) == 0) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: tree_floor FILE|-\n", stderr);
    return 2;
  }
  struct page page = readPage(argv[1]);
  /* At most one record per page byte, and the region only reserved: pages
   * of it that no record reaches are never touched. */
  size_t reserved = (page.length + 2) * sizeof(struct record);
  char* region = mmap(NULL, reserved, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  size_t stackCapacity = 1024;
  struct open* stack = malloc(stackCapacity * sizeof *stack);
  if (region == MAP_FAILED || stack == NULL) {
    fputs("out of memory\n", stderr);
    return 2;
  }
  madvise(region, reserved, MADV_HUGEPAGE);

  double start = nowSeconds();
  const char* begin = page.bytes;
  const char* p = begin;
  const char* end = begin + page.length;
  size_t used = sizeof(struct record); /* offset 0 stands for no link */
  struct record* root = (struct record*)(region + used);
  used += sizeof(struct record);
  size_t depth = 0;
  stack[depth++] = (struct open){(uint32_t)((char*)root - region), "", 0};
  int32_t* link = &root->first;
  struct record* lastText = NULL;
  long nodes = 0;

#define MAKE(size, kind, at, length)          \
  do {                                        \
    made = (struct record*)(region + used);   \
    made->next = 0;                           \
    made->meta = (kind) | (uint32_t)(length); \
    made->where = (uint32_t)((at)-begin);     \
    *link = (int32_t)(used / kUnit);          \
    used += (size);                           \
    ++nodes;                                  \
  } while (0)

  while (p < end) {
    struct record* made;
    if (*p != '<') {
      const char* stop = findByte(p + 1, end, '<');
      if (lastText != NULL) {
        lastText->meta += (uint32_t)(stop - p);
      } else {
        MAKE(12, kText, p, stop - p);
        link = &made->next;
        lastText = made;
      }
      p = stop;
      continue;
    }
    lastText = NULL;
    if (p + 1 < end && letter((unsigned char)p[1])) {
      const char* name = p + 1;
      const char* q = name + 1;
      while (q < end && nameByte((unsigned char)*q)) q++;
      size_t length = (size_t)(q - name);
      /* The attributes are passed over, quoted values whole. */
      while (q < end && *q != '>') {
        if (*q == '"' || *q == '\'') q = findByte(q + 1, end, *q);
        if (q < end) q++;
      }
      int selfClosed = q > name && q[-1] == '/';
      MAKE(16, kElement, name, length);
      made->first = 0;
      p = q < end ? q + 1 : end;
      if (selfClosed || isVoid(name, length)) {
        link = &made->next;
        continue;
      }
      if (depth == stackCapacity) {
        stackCapacity *= 2;
        stack = realloc(stack, stackCapacity * sizeof *stack);
        if (stack == NULL) {
          fputs("out of memory\n", stderr);
          return 2;
        }
      }
      stack[depth++] = (struct open){(uint32_t)((char*)made - region), name, length};
      link = &made->first;
      continue;
    }
    if (p + 1 < end && p[1] == '/') {
      const char* name = p + 2;
      const char* q = name;
      while (q < end && nameByte((unsigned char)*q)) q++;
      size_t length = (size_t)(q - name);
      q = findByte(q, end, '>');
      p = q < end ? q + 1 : end;
      for (size_t i = depth; i-- > 1;) {
        if (stack[i].length == length && memcmp(stack[i].name, name, length) == 0) {
          link = &((struct record*)(region + stack[i].record))->next;
          depth = i;
          break;
        }
      }
      continue;
    }
    if (end - p >= 4 && memcmp(p, "<!--", 4) == 0) {
      const char* q = p + 4;
      for (;;) {
        q = findByte(q, end, '>');
        if (q >= end || (q - p >= 6 && q[-1] == '-' && q[-2] == '-')) break;
        q++;
      }
      MAKE(12, kComment, p + 4, (q < end ? q - 2 : end) - (p + 4));
      link = &made->next;
      p = q < end ? q + 1 : end;
      continue;
    }
    /* Declarations and instructions make nothing. */
    const char* q = findByte(p, end, '>');
    p = q < end ? q + 1 : end;
  }
  double seconds = nowSeconds() - start;
  fprintf(stderr, "parse_seconds %.6f\nnodes %ld\n", seconds, nodes);
  return 0;
}
