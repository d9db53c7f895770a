// Trees built by hand for the document tests:
// t.el("div", {{"id", "a"}}, {t.text("a"), t.el("p")}). Strings are stored as
// views, so they must outlive the builder (literals do).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "document/attribute_table.h"
#include "document/tree.h"
#include "support/text.h"

namespace testing_support {

using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

struct Trees {
  document::Document doc;
  document::Node* el(std::string_view tag, std::initializer_list<document::Node*> kids = {}) {
    document::Node* e = doc.makeElement(tag);
    for (document::Node* k : kids) document::appendChild(e, k);
    return e;
  }
  // An element with a table, even an empty one.
  document::Node* el(std::string_view tag, Attributes attributes,
                     std::initializer_list<document::Node*> kids) {
    document::Node* e = el(tag, kids);
    document::AttributeTable* table = doc.newAttributeTable();
    document::setAttributes(e, table);
    for (const auto& [key, value] : attributes) document::assign(doc, table, key, value);
    return e;
  }
  document::Node* text(std::string_view t) { return doc.makeText(t); }
  document::Node* comment(std::string_view t) { return doc.makeComment(t); }
  document::Node* cdata(std::string_view t) { return doc.makeCData(t); }
};

}  // namespace testing_support
