/* Parses a page with gumbo, then prints the href of every link inside each div
 * whose class is exactly the wanted value, the way the scraper harvests them
 * (a link inside two nested wanted divs is printed twice).
 *
 *   gumbo_extract FILE|-
 *
 * The hrefs go to standard output; "parse_seconds", "walk_seconds" and
 * "links" lines go to standard error. */
#include <gumbo.h>

#include "page_file.h"

/* An explicit stack: a page of 100,000 unclosed divs is that deep. */
struct stack {
  GumboNode** items;
  size_t length, capacity;
};

static void push(struct stack* s, GumboNode* node) {
  if (s->length == s->capacity) {
    s->capacity = s->capacity ? s->capacity * 2 : 1024;
    s->items = realloc(s->items, s->capacity * sizeof *s->items);
    if (s->items == NULL) {
      fputs("out of memory\n", stderr);
      exit(2);
    }
  }
  s->items[s->length++] = node;
}

/* Pushes the element children of node so that they pop in document order. */
static void pushChildren(struct stack* s, GumboNode* node) {
  GumboVector* children = &node->v.element.children;
  for (unsigned int i = children->length; i > 0; i--) {
    GumboNode* child = children->data[i - 1];
    if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) push(s, child);
  }
}

static long harvestLinks(GumboNode* context, struct stack* s) {
  long links = 0;
  size_t base = s->length;
  pushChildren(s, context);
  while (s->length > base) {
    GumboNode* node = s->items[--s->length];
    if (node->v.element.tag == GUMBO_TAG_A) {
      GumboAttribute* href = gumbo_get_attribute(&node->v.element.attributes, "href");
      if (href != NULL) {
        puts(href->value);
        links++;
      }
    }
    pushChildren(s, node);
  }
  return links;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: gumbo_extract FILE|-\n", stderr);
    return 2;
  }
  struct page page = readPage(argv[1]);

  double start = nowSeconds();
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.bytes, page.length);
  double parsed = nowSeconds();

  long links = 0;
  struct stack pending = {NULL, 0, 0};
  struct stack inner = {NULL, 0, 0};
  push(&pending, output->root);
  while (pending.length > 0) {
    GumboNode* node = pending.items[--pending.length];
    if (node->v.element.tag == GUMBO_TAG_DIV) {
      GumboAttribute* cls = gumbo_get_attribute(&node->v.element.attributes, "class");
      if (cls != NULL && strcmp(cls->value, kWantedClass) == 0) links += harvestLinks(node, &inner);
    }
    pushChildren(&pending, node);
  }
  double walked = nowSeconds();

  fflush(stdout);
  fprintf(stderr, "parse_seconds %.6f\nwalk_seconds %.6f\nlinks %ld\n", parsed - start,
          walked - parsed, links);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  free(pending.items);
  free(inner.items);
  free(page.bytes);
  return 0;
}
