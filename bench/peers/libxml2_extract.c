/* Parses a page with libxml2's HTML parser, then prints the href of every link
 * inside each div whose class is exactly the wanted value, the way the
 * scraper harvests them (a link inside two nested wanted divs is printed
 * twice).
 *
 *   libxml2_extract FILE|-
 *
 * The hrefs go to standard output; "parse_seconds", "walk_seconds" and
 * "links" lines go to standard error. */
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "page_file.h"

/* Without HUGE the parser stops at 256 levels of nesting and at 10 MB of text
 * in one node, and the hostile pages would measure an early stop. */
static const int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                 HTML_PARSE_NONET | HTML_PARSE_COMPACT | XML_PARSE_HUGE;

static int isElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && strcmp((const char*)node->name, name) == 0;
}

/* The next node of a pre-order walk that stays below top; NULL at the end. */
static xmlNode* nextInside(xmlNode* node, const xmlNode* top) {
  if (node->children != NULL && (node->type == XML_ELEMENT_NODE || node == top))
    return node->children;
  while (node != top) {
    if (node->next != NULL) return node->next;
    node = node->parent;
  }
  return NULL;
}

static long harvestLinks(xmlNode* context) {
  long links = 0;
  for (xmlNode* node = nextInside(context, context); node != NULL;
       node = nextInside(node, context)) {
    if (!isElement(node, "a")) continue;
    xmlChar* href = xmlGetProp(node, (const xmlChar*)"href");
    if (href != NULL) {
      puts((const char*)href);
      links++;
      xmlFree(href);
    }
  }
  return links;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: libxml2_extract FILE|-\n", stderr);
    return 2;
  }
  struct page page = readPage(argv[1]);
  if (page.length > 2147483647u) {
    fputs("page too large for htmlReadMemory\n", stderr);
    return 2;
  }
  xmlInitParser();

  double start = nowSeconds();
  htmlDocPtr doc = htmlReadMemory(page.bytes, (int)page.length, NULL, NULL, kParseOptions);
  double parsed = nowSeconds();

  long links = 0;
  xmlNode* root = (xmlNode*)doc;
  for (xmlNode* node = root; node != NULL; node = nextInside(node, root)) {
    if (!isElement(node, "div")) continue;
    xmlChar* cls = xmlGetProp(node, (const xmlChar*)"class");
    if (cls != NULL && strcmp((const char*)cls, kWantedClass) == 0) links += harvestLinks(node);
    xmlFree(cls);
  }
  double walked = nowSeconds();

  fflush(stdout);
  fprintf(stderr, "parse_seconds %.6f\nwalk_seconds %.6f\nlinks %ld\n", parsed - start,
          walked - parsed, links);
  xmlFreeDoc(doc);
  xmlCleanupParser();
  free(page.bytes);
  return 0;
}
