// Times one parse of a page already in memory, for the side-by-side comparison
// in compare.py: reads FILE whole, then times parseDocument alone. After the
// timing it counts the links the scraper would harvest, as a check that the
// tree is the one the matcher will search.
//
//   parse_timer FILE
//
// Prints "parse_start_monotonic" (CLOCK_MONOTONIC seconds, for a parse that
// ends the process with the call-depth report), "parse_seconds", then
// "walk_seconds" and "links", on standard error.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include "document/attribute_table.h"
#include "document/reader.h"
#include "document/tree.h"

namespace {

constexpr std::string_view kWantedClass = "css-1d60yla ehesakb4";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long countLinks(const document::Node* root) {
  long links = 0;
  for (const document::Node* div : document::findElements(root, "div")) {
    const document::AttributeTable* table = document::attributesOf(div);
    if (!document::containsKey(table, "class") || document::lookup(table, "class") != kWantedClass)
      continue;
    for (const document::Node* a : document::findElements(div, "a"))
      if (document::containsKey(document::attributesOf(a), "href")) ++links;
  }
  return links;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: parse_timer FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::perror(argv[1]);
    return 2;
  }
  std::string page(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(page.data(), static_cast<std::streamsize>(page.size()));
  if (!in) {
    std::perror(argv[1]);
    return 2;
  }

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "parse_start_monotonic %.6f\n",
               static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
  std::fflush(stderr);
  const auto start = std::chrono::steady_clock::now();
  const document::Document doc = document::parseDocument(page);
  const double parsed = secondsSince(start);
  // Printed before the walk: a tree too deep for the walk still gives its
  // parse time.
  std::fprintf(stderr, "parse_seconds %.6f\n", parsed);
  std::fflush(stderr);

  const auto walkStart = std::chrono::steady_clock::now();
  const long links = countLinks(doc.root);
  std::fprintf(stderr, "walk_seconds %.6f\nlinks %ld\n", secondsSince(walkStart), links);
  return 0;
}
