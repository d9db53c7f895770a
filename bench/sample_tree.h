// A page-shaped tree built by hand, so the matcher and text-form benchmarks
// measure those alone and not the reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "document/attribute_table.h"
#include "document/tree.h"

namespace bench {

inline document::Node* element(document::Document& doc, document::Node* parent,
                               std::string_view tag) {
  document::Node* node = doc.makeElement(tag);
  appendChild(parent, node);
  return node;
}

inline void text(document::Document& doc, document::Node* parent, std::string_view bytes) {
  appendChild(parent, doc.makeText(doc.keep(bytes)));
}

inline void attribute(document::Document& doc, document::Node* node, std::string_view key,
                      std::string_view value) {
  if (document::attributesOf(node) == nullptr) setAttributes(node, doc.newAttributeTable());
  assign(doc, document::attributesOf(node), doc.keep(key), doc.keep(value));
}

// One wanted div with one to three links, as a listing page holds them.
inline void wantedDiv(document::Document& doc, document::Node* parent, int index) {
  document::Node* div = element(doc, parent, "div");
  attribute(doc, div, "class", "css-1d60yla ehesakb4");
  for (int k = 0; k <= index % 3; ++k) {
    document::Node* a = element(doc, div, "a");
    attribute(doc, a, "href",
              "https://shop.example.test/item/" + std::to_string(index) + "/" + std::to_string(k) +
                  "?ref=list");
    attribute(doc, a, "title", "Item " + std::to_string(index));
    text(doc, a, "Item " + std::to_string(index) + ", part " + std::to_string(k));
  }
}

// Filler around the wanted divs: divs of other classes, paragraphs with
// inline markup and links that are not harvested.
inline void fillerBlock(document::Document& doc, document::Node* parent, int index) {
  document::Node* div = element(doc, parent, "div");
  attribute(doc, div, "class", index % 2 ? "note" : "css-1d60yla");
  attribute(doc, div, "data-id", std::to_string(index));
  document::Node* p = element(doc, div, "p");
  text(doc, p, "The reply body is read into one string before the parser ");
  document::Node* a = element(doc, p, "a");
  attribute(doc, a, "href", "https://docs.example.test/reply/" + std::to_string(index) + ".html");
  text(doc, a, "sees it");
  text(doc, p, ", and every attribute table keeps its slot order.");
  document::Node* span = element(doc, div, "span");
  text(doc, span, "Section " + std::to_string(index));
  element(doc, div, "br");
}

// html > body > blocks: `wanted` wanted divs, each after `fillerPerWanted`
// filler blocks.
inline document::Node* listingPage(document::Document& doc, int wanted, int fillerPerWanted) {
  document::Node* html = doc.makeElement("html");
  doc.root = html;
  document::Node* head = element(doc, html, "head");
  text(doc, element(doc, head, "title"), "Listing");
  document::Node* body = element(doc, html, "body");
  for (int i = 0; i < wanted; ++i) {
    for (int f = 0; f < fillerPerWanted; ++f) fillerBlock(doc, body, i * fillerPerWanted + f);
    wantedDiv(doc, body, i);
  }
  return html;
}

}  // namespace bench
